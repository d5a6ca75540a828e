// Serving: the listen address read and the listener opened (listener.hpp),
// the accept loop on the start-up thread with its retry delays, and the event
// loops that run the connections, one per CPU the process may use.
#include <cerrno>
#include <csignal>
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
#include "http_server/listener.hpp"
#include "http_server/logger.hpp"
#include "http_server/net_errors.hpp"
#include "http_server/router.hpp"
#include "http_server/socket_options.hpp"
#include "http_server/usable_cpus.hpp"

namespace http_server {

namespace {

using asio::ip::tcp;

// A write to a socket or a standard output whose reader has gone must fail
// with an error like any other write, not end the process.
void ignoreBrokenPipes() {
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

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

std::string endpointText(const tcp::endpoint& endpoint) {
  const asio::ip::address a = endpoint.address();
  std::string text;
  if (a.is_v6()) text.append("[").append(a.to_string()).append("]");
  else text.append(a.to_string());
  return text.append(":").append(std::to_string(endpoint.port()));
}

// One event loop per CPU that the process may use, each run by its own thread
// for the life of the process, with the state its connections share.
// Counting the machine's cores instead would put two loops on a process
// pinned to one core, taking turns on it and handing the console lock
// between them.
class Workers {
 public:
  struct Loop {
    asio::io_context context{1};
    LoopState state;
  };

  Workers() {
    const unsigned n = usableCpuCount();
    for (unsigned i = 0; i < n; ++i) {
      Loop& loop = *loops_.emplace_back(std::make_unique<Loop>());
      guards_.emplace_back(asio::make_work_guard(loop.context));
      std::thread([c = &loop.context] { c->run(); }).detach();
    }
  }
  Loop& next() { return *loops_[next_++ % loops_.size()]; }

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::size_t next_ = 0;
};

}  // namespace

void registerHandler(std::string_view pattern, Handler handler) { registerRoute(pattern, handler); }

Server::Server(std::string address) : address_(std::move(address)) {}

ServeError Server::listenAndServe() {
  ignoreBrokenPipes();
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
  const ListenResult listened = listenOn(acceptor, hostText.empty() ? nullptr : &host, port);
  if (listened.error) return {netErrorText("listen", address_, listened.step, listened.error)};

  const bool optionsInherited = setInheritedConnectionOptions(acceptor);
  Workers workers;
  int delayMs = 0;
  for (;;) {
    Workers::Loop& loop = workers.next();
    ConnectionSocket peer(loop.context);
    asio::error_code ec;
    acceptor.accept(peer, ec);
    if (!ec) {
      delayMs = 0;
      if (!optionsInherited) applyConnectionOptions(peer);
      serveConnection(std::move(peer), loop.state);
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
