// Listening and accepting: the listening socket opened step by step so that a
// failure names its step, the accept loop on the start-up thread with its
// retry delays, and one event loop per core that runs the connections.
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#ifndef _WIN32
#include <fcntl.h>
#endif

#include "http_server/connection.hpp"
#include "http_server/http_server.hpp"
#include "http_server/logger.hpp"
#include "http_server/net_errors.hpp"
#include "http_server/router.hpp"
#include "http_server/signals.hpp"
#include "http_server/socket_options.hpp"

namespace http_server {

namespace {

using asio::ip::tcp;
namespace socket_ops = asio::detail::socket_ops;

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

// Linux clamps a larger backlog to net.core.somaxconn, so asking for the
// most an int holds gets the most the system allows.
constexpr int kListenBacklog = 0x7fffffff;

// Lets a restarted service bind while connections of its previous run sit
// in TIME_WAIT; on POSIX the option never lets two live sockets share the
// port. Windows needs nothing here: a lingering connection does not keep a
// new socket from binding there, and the option would let this socket take
// over a port that a live one holds. Nor is the port made exclusive: with no
// option on either side a second instance already fails to bind, and an
// exclusive socket could keep a restart from binding while the last run's
// connections linger.
bool allowRebindOverTimeWait(asio::detail::socket_type fd, socket_ops::state_type& state,
                             asio::error_code& ec) {
#if defined(_WIN32)
  (void)fd, (void)state, (void)ec;
  return true;
#else
  const int one = 1;
  return socket_ops::setsockopt(fd, state, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one, ec) == 0;
#endif
}

struct ListenResult {
  std::string step;  // the failing step; empty with an error means registration
  std::error_code error;
};

// socket, setsockopt, bind and listen, one at a time, then registration with
// the event loop. The socket is dual-stack IPv6 where the host has IPv6.
ListenResult openListener(tcp::acceptor& acceptor, const asio::ip::address* host, unsigned short port) {
  asio::error_code ec;
  bool v6 = !host || host->is_v6();
  asio::detail::socket_type fd = socket_ops::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, ec);
  if (fd == asio::detail::invalid_socket && !host && ec == asio::error::address_family_not_supported) {
    v6 = false;
    fd = socket_ops::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP, ec);
  }
  if (fd == asio::detail::invalid_socket) return {"socket", ec};

  socket_ops::state_type state = 0;
  auto fail = [&](const char* step, asio::error_code error) {
    asio::error_code ignored;
    socket_ops::close(fd, state, true, ignored);
    return ListenResult{step, error};
  };
  if (!allowRebindOverTimeWait(fd, state, ec)) return fail("setsockopt", ec);
  const int zero = 0;
  if (v6 && socket_ops::setsockopt(fd, state, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero, ec) != 0)
    return fail("setsockopt", ec);

  tcp::endpoint endpoint = host ? tcp::endpoint(*host, port) : tcp::endpoint(v6 ? tcp::v6() : tcp::v4(), port);
  if (socket_ops::bind(fd, endpoint.data(), endpoint.size(), ec) != 0) return fail("bind", ec);
  if (socket_ops::listen(fd, kListenBacklog, ec) != 0) return fail("listen", ec);
  acceptor.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) return fail("", ec);
  return {};
}

std::string endpointText(const tcp::endpoint& endpoint) {
  const asio::ip::address a = endpoint.address();
  std::string text;
  if (a.is_v6()) text.append("[").append(a.to_string()).append("]");
  else text.append(a.to_string());
  return text.append(":").append(std::to_string(endpoint.port()));
}

// One event loop per core, each run by its own thread for the life of the process.
class Workers {
 public:
  Workers() {
    unsigned n = std::thread::hardware_concurrency();
    if (n == 0) n = 1;
    for (unsigned i = 0; i < n; ++i) {
      auto& ctx = contexts_.emplace_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(asio::make_work_guard(*ctx));
      std::thread([c = ctx.get()] { c->run(); }).detach();
    }
  }
  asio::io_context& next() { return *contexts_[next_++ % contexts_.size()]; }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::size_t next_ = 0;
};

}  // namespace

void handleFunc(std::string_view pattern, Handler handler) { registerRoute(pattern, handler); }

Server::Server(std::string address) : address_(std::move(address)) {}

ServeError Server::listenAndServe() {
  setProcessSignalPolicy();
  keepStandardStreamsOpen();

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

  asio::io_context acceptContext(1);
  tcp::acceptor acceptor(acceptContext);
  ListenResult listened = openListener(acceptor, hostText.empty() ? nullptr : &host, port);
  if (listened.error) return {netErrorText("listen", address_, listened.step, listened.error)};

  const bool optionsInherited = setInheritedConnectionOptions(acceptor);
  Workers workers;
  int delayMs = 0;
  for (;;) {
    asio::io_context& ctx = workers.next();
    ConnectionSocket peer(ctx);
    asio::error_code ec;
    acceptor.accept(peer, ec);
    if (!ec) {
      delayMs = 0;
      if (!optionsInherited) applyConnectionOptions(peer);
      serveConnection(std::move(peer));
      continue;
    }
    asio::error_code ignored;
    const std::string text = netErrorText("accept", endpointText(acceptor.local_endpoint(ignored)), acceptStepName(), ec);
    switch (classifyAcceptError(ec)) {
      case AcceptFailure::Skip:
        continue;
      case AcceptFailure::Temporary:
        delayMs = nextAcceptDelayMs(delayMs);
        logLine(std::string("http: Accept error: ").append(text).append("; retrying in ").append(formatAcceptDelay(delayMs)));
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        continue;
      case AcceptFailure::Fatal:
        acceptor.close(ignored);
        return {text};
    }
  }
}

}  // namespace http_server
