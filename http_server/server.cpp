// Serving: the listen address read, the event loops made (one per CPU the
// process may use), the listener opened (listener.hpp), the loops started,
// and the accept loop set going (accept_loop.hpp): in every loop where the
// system lets them share the one listener, in the first alone elsewhere,
// with the first loop run on the start-up thread.
#include <cerrno>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#endif

#include "http_server/accept_loop.hpp"
#include "http_server/connection.hpp"
#include "http_server/http_server.hpp"
#include "http_server/listener.hpp"
#include "http_server/logger.hpp"
#include "http_server/loops.hpp"
#include "http_server/memory_policy.hpp"
#include "http_server/net_errors.hpp"
#include "http_server/router.hpp"
#include "http_server/signals.hpp"
#include "http_server/usable_cpus.hpp"

namespace http_server {

namespace {

// A standard stream that was closed when the process started would hand its
// number to the first socket opened, and console lines would then be written
// into a client's connection. /dev/null takes such a number first.
void keepStandardStreamsOpen() {
#ifndef _WIN32
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDWR);
  }
#endif
}

}  // namespace

void registerHandler(std::string_view pattern, Handler handler) { registerRoute(pattern, handler); }

Server::Server(std::string address) : address_(std::move(address)) {}

ServeError Server::listenAndServe() {
  setProcessSignalPolicy();
  setProcessMemoryPolicy();
  keepStandardStreamsOpen();
  loadLocalTimeZone();
  // Both streams are made before anything is accepted, since one may hold a
  // descriptor of its own (a pipe's private non-blocking open): made at the
  // first accept notice, the log's would take the very descriptor that a
  // process at its limit had just freed for the connection that waits.
  LineStream& console = consoleStream();
  (void)logStream();

  // "host:port"; an empty host is every local address.
  const auto colon = address_.rfind(':');
  std::string host = colon == std::string::npos ? std::string() : address_.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto port = static_cast<unsigned short>(std::stoi(address_.substr(colon + 1)));

  // The loops and the listener last as long as the process: once the other
  // loops' threads run, nothing may take them away, not even a return from
  // here, which only comes before the process ends.
  std::error_code refused;
  Loops* const loops = Loops::make(usableCpuCount(), refused).release();
  if (loops == nullptr) return {netErrorText("listen", address_, "", refused)};
  const ListenResult listened = listenOn(host, port);
  if (listened.error) return {netErrorText("listen", address_, listened.step, listened.error)};
  loops->start();
  std::vector<Connections*> connections;
  for (std::size_t i = 0; i < loops->size(); ++i) connections.push_back(new Connections((*loops)[i], console));
  return {acceptConnections(listened.socket, *loops, std::move(connections), listened.optionsInherited, address_)};
}

}  // namespace http_server
