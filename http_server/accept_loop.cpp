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

std::string endpointText(const tcp::endpoint& endpoint) {
  const asio::ip::address a = endpoint.address();
  std::string text;
  if (a.is_v6()) text.append("[").append(a.to_string()).append("]");
  else text.append(a.to_string());
  return text.append(":").append(std::to_string(endpoint.port()));
}

// "accept tcp [::]:10000: accept: ..." for a failure of the accept on `listener`.
std::string acceptFailureText(const tcp::acceptor& listener, const std::error_code& ec) {
  asio::error_code ignored;
  return netErrorText("accept", endpointText(listener.local_endpoint(ignored)), acceptStepName(), ec);
}

// Serves a new connection on `loop`.
void serve(AcceptedSocket socket, EventLoops::Loop& loop, bool optionsInherited) {
#if defined(__linux__)
  if (!optionsInherited) applyConnectionOptions(socket);
#else
  if (!optionsInherited && socket.is_open()) applyConnectionOptions(socket.native_handle());
#endif
  serveConnection(std::move(socket), loop.state);
}

#if !defined(_WIN32)

// Connections taken at one wake-up before the first loop's own connections
// get their turn.
constexpr int kAcceptBatch = 64;

// The listener is non-blocking: connections are taken while it has them,
// then the loop waits for it to be readable again. Each new connection goes
// to its loop as a plain descriptor, so that the loop's own thread is the
// one that makes a connection of it (and, off Linux, a socket).
class AcceptLoop {
 public:
  AcceptLoop(tcp::acceptor& listener, EventLoops& loops, bool optionsInherited)
      : listener_(listener),
        loops_(loops),
        optionsInherited_(optionsInherited),
        protocol_(listener.local_endpoint().protocol()),
        retry_(loops.first().context) {}

  std::string run() {
#if defined(__linux__)
    // The listener waits in the first loop's socket watch, beside its
    // connections; the loop's reactor serves where the watch is refused.
    inWatch_ = loops_.first().state.watch.addListener(listener_.native_handle(), &AcceptLoop::news, this);
#endif
    acceptNext();
    loops_.first().context.run();
    return failure_;
  }

 private:
  static void news(void* self);
  void acceptNext();
  void handOver(int fd);
  bool failed(const std::error_code& ec);

  tcp::acceptor& listener_;
  EventLoops& loops_;
  const bool optionsInherited_;
  const tcp protocol_;
  asio::steady_timer retry_;
  bool retrying_ = false;  // news waits for the retry's delay
  bool inWatch_ = false;
  int delayMs_ = 0;
  std::string failure_;
};

void AcceptLoop::news(void* self) {
  AcceptLoop& accepting = *static_cast<AcceptLoop*>(self);
  if (!accepting.retrying_) accepting.acceptNext();
}

void AcceptLoop::acceptNext() {
  for (int taken = 0; taken < kAcceptBatch; ++taken) {
#if defined(__linux__)
    const int fd = ::accept4(listener_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
    const int fd = ::accept(listener_.native_handle(), nullptr, nullptr);
#endif
    if (fd >= 0) {
      delayMs_ = 0;
      handOver(fd);
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (inWatch_) return;  // the watch tells of the next connection
      listener_.async_wait(tcp::acceptor::wait_read, [this](const asio::error_code& ec) {
        if (!ec || failed(ec)) acceptNext();
      });
      return;
    }
    if (!failed(std::error_code(errno, std::system_category()))) return;
  }
  asio::post(loops_.first().context, [this, hold = loops_.first().state.hold()] { acceptNext(); });
}

// Runs on the loop's thread; captures nothing of the accept loop, which may
// be gone by then.
void AcceptLoop::handOver(int fd) {
  EventLoops::Loop& loop = loops_.next();
#if defined(__linux__)
  asio::dispatch(loop.context, [&loop, fd, inherited = optionsInherited_] { serve(fd, loop, inherited); });
  // Another loop may sleep in its watch; this one runs the handler at once.
  if (&loop != &loops_.first()) loop.state.nudge();
#else
  asio::dispatch(loop.context, [&loop, fd, protocol = protocol_, inherited = optionsInherited_] {
    AcceptedSocket socket(loop.context);
    asio::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    serve(std::move(socket), loop, inherited);
  });
#endif
}

// What an accept failure means: true to go on at once (a connection that
// died before it was taken), false while a retry waits for its delay or once
// serving has ended.
bool AcceptLoop::failed(const std::error_code& ec) {
  switch (classifyAcceptError(ec)) {
    case AcceptFailure::Skip:
      return true;
    case AcceptFailure::Temporary:
      delayMs_ = nextAcceptDelayMs(delayMs_);
      logLine(std::string("http: Accept error: ")
                  .append(acceptFailureText(listener_, ec))
                  .append("; retrying in ")
                  .append(formatAcceptDelay(delayMs_)));
      retry_.expires_after(std::chrono::milliseconds(delayMs_));
      retrying_ = true;
      retry_.async_wait([this, hold = loops_.first().state.hold()](const asio::error_code&) {
        retrying_ = false;
        acceptNext();
      });
      return false;
    case AcceptFailure::Fatal:
      break;
  }
  failure_ = acceptFailureText(listener_, ec);
#if defined(__linux__)
  // A duplicate of the listener elsewhere would keep it in the watch.
  if (inWatch_) loops_.first().state.watch.remove(listener_.native_handle());
#endif
  asio::error_code ignored;
  listener_.close(ignored);
  loops_.first().context.stop();
  loops_.first().state.nudge();  // a sleep in the watch would hold the stop up
  return false;
}

#endif

}  // namespace

#if defined(_WIN32)

// Windows accepts one connection at a time with a call that waits, straight
// into a socket of the loop that will serve it, on the start-up thread; the
// first loop runs on a thread of its own. (An accept still pending when its
// peer resets would report it in whatever form the stack chooses; a call
// that waits spares us that.) No accept failure is temporary here.
std::string acceptConnections(tcp::acceptor& listener, EventLoops& loops, bool optionsInherited) {
  loops.startFirst();
  for (;;) {
    EventLoops::Loop& loop = loops.next();
    AcceptedSocket socket(loop.context);
    asio::error_code ec;
    listener.accept(socket, ec);
    if (!ec) {
      serve(std::move(socket), loop, optionsInherited);
    } else if (classifyAcceptError(ec) != AcceptFailure::Skip) {
      std::string text = acceptFailureText(listener, ec);
      asio::error_code ignored;
      listener.close(ignored);
      return text;
    }
  }
}

#else

std::string acceptConnections(tcp::acceptor& listener, EventLoops& loops, bool optionsInherited) {
  asio::error_code ignored;
  listener.native_non_blocking(true, ignored);
  AcceptLoop accepting(listener, loops, optionsInherited);
  return accepting.run();
}

#endif

}  // namespace http_server
