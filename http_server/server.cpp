// Serving: the listen address read, the event loops made (one per CPU the
// process may use), the listener opened (listener.hpp), and the accept loop
// run on the start-up thread, in the first event loop (accept_loop.hpp).
#include <cerrno>

#include <asio/ip/tcp.hpp>

#ifndef _WIN32
#include <fcntl.h>
#endif

#include "http_server/accept_loop.hpp"
#include "http_server/event_loops.hpp"
#include "http_server/http_server.hpp"
#include "http_server/listener.hpp"
#include "http_server/net_errors.hpp"
#include "http_server/router.hpp"
#include "http_server/signals.hpp"
#include "http_server/usable_cpus.hpp"

namespace http_server {

namespace {

using asio::ip::tcp;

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
  keepStandardStreamsOpen();
  loadLocalTimeZone();

  // "host:port"; an empty host is every local address.
  const auto colon = address_.rfind(':');
  std::string hostText = colon == std::string::npos ? std::string() : address_.substr(0, colon);
  if (hostText.size() >= 2 && hostText.front() == '[' && hostText.back() == ']')
    hostText = hostText.substr(1, hostText.size() - 2);
  const auto port = static_cast<unsigned short>(std::stoi(address_.substr(colon + 1)));
  asio::ip::address host;
  if (!hostText.empty()) {
    asio::error_code ec;
    host = asio::ip::make_address(hostText, ec);
    if (ec) return {netErrorText("listen", address_, "", ec)};
  }

  // The loops and the listener last as long as the process: once the other
  // loops' threads run, nothing may take them away, not even a return from
  // here, which only comes before the process ends.
  EventLoops& loops = *new EventLoops(usableCpuCount());
  tcp::acceptor& listener = *new tcp::acceptor(loops.first().context);
  const ListenResult listened = listenOn(listener, hostText.empty() ? nullptr : &host, port);
  if (listened.error) return {netErrorText("listen", address_, listened.step, listened.error)};
  loops.start();
  return {acceptConnections(listener, loops, listened.optionsInherited)};
}

}  // namespace http_server
