// Signal policy per platform. POSIX: SIGPIPE ignored; SIGINT and SIGTERM end
// process 1 through a handler, since there the kernel's default action does
// nothing. Windows has neither SIGPIPE nor a process 1, and Ctrl+C already
// ends a console program there.
#include "http_server/signals.hpp"

#ifdef _WIN32

namespace http_server {

void setProcessSignalPolicy() {}

}  // namespace http_server

#else

#include <csignal>
#include <initializer_list>

#include <unistd.h>

namespace http_server {

namespace {

// Runs on whichever thread the signal lands: _exit is async-signal-safe and
// ends every thread at once without flushing or running destructors, which
// is what the default action would have done. Process 1 cannot be ended by
// its own signal, so the status says which one it was instead.
void endProcessOne(int sig) { _exit(128 + sig); }

void endOnStopSignalsAsProcessOne() {
  if (::getpid() != 1) return;
  struct sigaction action {};
  action.sa_handler = endProcessOne;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGINT}) ::sigaction(sig, &action, nullptr);
}

}  // namespace

void setProcessSignalPolicy() {
  std::signal(SIGPIPE, SIG_IGN);
  endOnStopSignalsAsProcessOne();
}

}  // namespace http_server

#endif
