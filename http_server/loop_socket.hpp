// A connection's socket as its connection uses it: reads and writes that
// never wait, each saying whether bytes moved, the socket had none (or no
// room), the peer has ended its side, or the socket failed; the half-close;
// and the close when the connection ends.
//
// On Linux it is the plain descriptor. Asio's reactor never sees it: the
// connection waits for it in its loop's socket watch. Elsewhere it is an
// Asio socket, which the connection waits for through Asio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#if defined(__linux__)
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace http_server {

// Connections run on one event loop each and name its executor directly:
// a type-erased executor would cost a dynamic call per operation and fatten
// every coroutine frame and pending operation that holds one.
using LoopExecutor = asio::io_context::executor_type;

#if defined(__linux__)
/// An accepted connection on its way to its loop: a non-blocking descriptor.
using AcceptedSocket = int;
#else
/// An accepted connection on its way to its loop: a socket of that loop.
using AcceptedSocket = asio::basic_stream_socket<asio::ip::tcp, LoopExecutor>;
#endif

class LoopSocket {
 public:
  enum class Io : std::uint8_t {
    Moved,    // `bytes` moved, at least one
    Blocked,  // nothing to read now, or no room to write
    Ended,    // reading: the peer has ended its side
    Failed,   // the socket failed for good
  };
  struct Result {
    Io io;
    std::size_t bytes = 0;
  };

  explicit LoopSocket(AcceptedSocket socket);
  ~LoopSocket();
  LoopSocket(const LoopSocket&) = delete;
  LoopSocket& operator=(const LoopSocket&) = delete;

  /// Reads what the socket has now into `size` bytes at `into` (not 0).
  Result read(char* into, std::size_t size);
  /// Writes as much of `size` bytes at `from` (not 0) as the socket takes now.
  Result write(const char* from, std::size_t size);
  /// Ends the sending side; reading goes on.
  void shutdownSend();

#if defined(__linux__)
  int handle() const { return fd_; }
#else
  AcceptedSocket& asio() { return socket_; }
#endif

 private:
#if defined(__linux__)
  static Io failure(Io blocked);

  int fd_;
#else
  AcceptedSocket socket_;
#endif
};

#if defined(__linux__)

inline LoopSocket::LoopSocket(int socket) : fd_(socket) {}
inline LoopSocket::~LoopSocket() { ::close(fd_); }

inline LoopSocket::Io LoopSocket::failure(Io blocked) {
  return errno == EAGAIN || errno == EWOULDBLOCK ? blocked : Io::Failed;
}

inline LoopSocket::Result LoopSocket::read(char* into, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_, into, size, 0);
    if (n > 0) return {Io::Moved, static_cast<std::size_t>(n)};
    if (n == 0) return {Io::Ended};
    if (errno != EINTR) return {failure(Io::Blocked)};
  }
}

inline LoopSocket::Result LoopSocket::write(const char* from, std::size_t size) {
  for (;;) {
    // A peer that has gone must not raise SIGPIPE: the failure is enough.
    const ssize_t n = ::send(fd_, from, size, MSG_NOSIGNAL);
    if (n >= 0) return {Io::Moved, static_cast<std::size_t>(n)};
    if (errno != EINTR) return {failure(Io::Blocked)};
  }
}

inline void LoopSocket::shutdownSend() { ::shutdown(fd_, SHUT_WR); }

#else

inline LoopSocket::LoopSocket(AcceptedSocket socket) : socket_(std::move(socket)) {
  asio::error_code ignored;
  socket_.non_blocking(true, ignored);
}
inline LoopSocket::~LoopSocket() = default;

inline LoopSocket::Result LoopSocket::read(char* into, std::size_t size) {
  asio::error_code ec;
  const std::size_t n = socket_.read_some(asio::buffer(into, size), ec);
  if (!ec) return {Io::Moved, n};
  if (ec == asio::error::eof) return {Io::Ended};
  if (ec == asio::error::would_block || ec == asio::error::try_again) return {Io::Blocked};
  return {Io::Failed};
}

inline LoopSocket::Result LoopSocket::write(const char* from, std::size_t size) {
  asio::error_code ec;
  const std::size_t n = socket_.write_some(asio::buffer(from, size), ec);
  if (!ec) return {Io::Moved, n};
  if (ec == asio::error::would_block || ec == asio::error::try_again) return {Io::Blocked};
  return {Io::Failed};
}

inline void LoopSocket::shutdownSend() {
  asio::error_code ignored;
  socket_.shutdown(AcceptedSocket::shutdown_send, ignored);
}

#endif

}  // namespace http_server
