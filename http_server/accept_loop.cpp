#include "http_server/accept_loop.hpp"

#include <chrono>
#include <string>
#include <system_error>

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#if !defined(_WIN32)
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "http_server/connection.hpp"
#include "http_server/logger.hpp"
#include "http_server/net_errors.hpp"
#include "http_server/socket_options.hpp"

namespace http_server {

namespace {

using asio::ip::tcp;

// Connections taken at one wake-up before the first loop's own connections
// get their turn.
constexpr int kAcceptBatch = 64;

std::string endpointText(const tcp::endpoint& endpoint) {
  const asio::ip::address a = endpoint.address();
  std::string text;
  if (a.is_v6()) text.append("[").append(a.to_string()).append("]");
  else text.append(a.to_string());
  return text.append(":").append(std::to_string(endpoint.port()));
}

// Serves a new connection on `loop`, on that loop's thread.
void serve(ConnectionSocket socket, EventLoops::Loop& loop, bool optionsInherited) {
  if (!optionsInherited) applyConnectionOptions(socket);
  serveConnection(std::move(socket), loop.state);
}

class AcceptLoop {
 public:
  AcceptLoop(tcp::acceptor& listener, EventLoops& loops, bool optionsInherited)
      : listener_(listener),
        loops_(loops),
        optionsInherited_(optionsInherited),
        protocol_(listener.local_endpoint().protocol()),
        retry_(loops.first().context) {}

  std::string run() {
    acceptNext();
    loops_.first().context.run();
    return failure_;
  }

 private:
  void acceptNext();
  bool failed(const std::error_code& ec);

  tcp::acceptor& listener_;
  EventLoops& loops_;
  const bool optionsInherited_;
  const tcp protocol_;
  asio::steady_timer retry_;
  int delayMs_ = 0;
  std::string failure_;
};

#if defined(_WIN32)

// Windows accepts through AcceptEx, straight into a socket of the loop that
// will serve it.
void AcceptLoop::acceptNext() {
  EventLoops::Loop& loop = loops_.next();
  listener_.async_accept(loop.context.get_executor(),
                         [this, &loop](const asio::error_code& ec, ConnectionSocket socket) {
                           if (!ec) {
                             delayMs_ = 0;
                             serve(std::move(socket), loop, optionsInherited_);
                             acceptNext();
                           } else if (failed(ec)) {
                             acceptNext();
                           }
                         });
}

#else

// The listener is non-blocking: connections are taken while it has them,
// then the loop waits for it to be readable again. Each new connection goes
// to its loop as a plain descriptor, so that the loop's own thread is the
// one that makes a socket of it.
void AcceptLoop::acceptNext() {
  for (int taken = 0; taken < kAcceptBatch; ++taken) {
    const int fd = ::accept(listener_.native_handle(), nullptr, nullptr);
    if (fd >= 0) {
      delayMs_ = 0;
      EventLoops::Loop& loop = loops_.next();
      asio::dispatch(loop.context, [&loop, fd, protocol = protocol_, inherited = optionsInherited_] {
        ConnectionSocket socket(loop.context);
        asio::error_code ec;
        socket.assign(protocol, fd, ec);
        if (ec) {
          ::close(fd);
          return;
        }
        serve(std::move(socket), loop, inherited);
      });
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      listener_.async_wait(tcp::acceptor::wait_read, [this](const asio::error_code& ec) {
        if (!ec || failed(ec)) acceptNext();
      });
      return;
    }
    if (!failed(std::error_code(errno, std::system_category()))) return;
  }
  asio::post(loops_.first().context, [this] { acceptNext(); });
}

#endif

// What an accept failure means: true to go on at once (a connection that
// died before it was taken), false while a retry waits for its delay or once
// serving has ended.
bool AcceptLoop::failed(const std::error_code& ec) {
  asio::error_code ignored;
  const std::string text =
      netErrorText("accept", endpointText(listener_.local_endpoint(ignored)), acceptStepName(), ec);
  switch (classifyAcceptError(ec)) {
    case AcceptFailure::Skip:
      return true;
    case AcceptFailure::Temporary:
      delayMs_ = nextAcceptDelayMs(delayMs_);
      logLine(std::string("http: Accept error: ").append(text).append("; retrying in ").append(formatAcceptDelay(delayMs_)));
      retry_.expires_after(std::chrono::milliseconds(delayMs_));
      retry_.async_wait([this](const asio::error_code&) { acceptNext(); });
      return false;
    case AcceptFailure::Fatal:
      break;
  }
  listener_.close(ignored);
  failure_ = text;
  loops_.first().context.stop();
  return false;
}

}  // namespace

std::string acceptConnections(tcp::acceptor& listener, EventLoops& loops, bool optionsInherited) {
#if !defined(_WIN32)
  asio::error_code ignored;
  listener.native_non_blocking(true, ignored);
#endif
  AcceptLoop accepting(listener, loops, optionsInherited);
  return accepting.run();
}

}  // namespace http_server
