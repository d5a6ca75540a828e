// The Linux backend of the event loop: one edge-triggered epoll set per
// loop, which the loop sleeps in, and an eventfd in the set that work posted
// from another thread rings.
//
// A connection's socket joins the set the first time it has to wait and
// stays until it is closed, so that every later wait costs no system call;
// it is reported as a change (edge-triggered), so its connection reads until
// the socket is empty (or writes until it is full) before it waits. Room to
// write is watched only from a socket's first write that had to wait on:
// the room that every acknowledgement makes would otherwise be news too.
//
// Every loop may watch the one listener: each set holds it as an exclusive
// waiter, so that a new connection wakes one sleeping loop rather than all
// of them, and a loop that is busy finds it among its news at its next wait.
// The listener is level-triggered: its news comes at every wait while
// connections wait, so a loop takes one at a time and calls accept only when
// one is there. Loops that drained it to the end would mostly queue on the
// listener's lock in the system for an accept that finds nothing.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace http_server {

class Socket {
 public:
  /// Takes `socket`, a non-blocking descriptor.
  explicit Socket(NativeSocket socket) : fd_(socket) {}
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  /// Reads what the socket has now into `size` bytes at `into` (not 0).
  IoResult read(char* into, std::size_t size) {
    for (;;) {
      const ssize_t n = ::recv(fd_, into, size, 0);
      if (n > 0) return {Io::Moved, static_cast<std::size_t>(n)};
      if (n == 0) return {Io::Ended};
      if (errno != EINTR) return {failure()};
    }
  }

  /// Writes as much of `size` bytes at `from` (not 0) as the socket takes now.
  IoResult write(const char* from, std::size_t size) {
    for (;;) {
      // A peer that has gone must not raise SIGPIPE: the failure is enough.
      const ssize_t n = ::send(fd_, from, size, MSG_NOSIGNAL);
      if (n >= 0) return {Io::Moved, static_cast<std::size_t>(n)};
      if (errno != EINTR) return {failure()};
    }
  }

  /// Ends the sending side; reading goes on.
  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }

 private:
  friend class Poller;
  static Io failure() { return errno == EAGAIN || errno == EWOULDBLOCK ? Io::Blocked : Io::Failed; }

  int fd_;
  bool inSet_ = false;         // in its loop's set
  bool watchesWrites_ = false;  // and reported when it has room to write
};

class Poller {
 public:
  Poller() = default;
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  /// Makes the set and its wake-up; the system's error when it refuses.
  std::error_code open();

  /// News of `socket` goes to `watcher` from now until it is forgotten;
  /// returns at once. False when the system refuses (out of memory).
  bool waitReadable(Socket& socket, SocketWatcher& watcher) {
    return socket.inSet_ || join(socket, watcher);
  }
  /// The same, and room to write is news too, for `pending`, the bytes the
  /// socket did not take (which this backend leaves to the next write).
  bool waitWritable(Socket& socket, SocketWatcher& watcher, std::string_view pending);
  /// Before `socket` is closed: no news of it comes afterwards. (Closing
  /// alone would not take it out of the set while another process holds a
  /// duplicate of it.)
  void forget(Socket& socket);

  /// Every loop may watch the one listener, and a connection wakes one.
  static constexpr bool kListenerShared = true;
  /// The listener's news comes again at every wait while connections wait:
  /// its watcher may take one a time, and must forget the listener while it
  /// takes none.
  static constexpr bool kListenerNewsRepeats = true;

  /// News of `listener`, a listening socket, goes to `watcher`: connections
  /// wait to be accepted. Makes it non-blocking. The system's error when it
  /// refuses. Other loops' sets may hold it too.
  std::error_code watchListener(NativeSocket listener, SocketWatcher& watcher);
  void forgetListener(NativeSocket listener);
  /// Takes one waiting connection off `listener`, non-blocking.
  static Accepted accept(NativeSocket listener);

  /// From any thread: the next wait() returns, and says it was woken.
  void wake();

  /// Sleeps until news comes or `timeoutMs` pass (never when 0, for ever
  /// when negative), hands each socket's news to its watcher, and returns
  /// whether wake() was called meanwhile.
  bool wait(int timeoutMs);

 private:
  bool join(Socket& socket, SocketWatcher& watcher);
  bool control(int operation, int descriptor, std::uint32_t events, void* data);

  int set_ = -1;
  int wakeUp_ = -1;  // the eventfd that wake() rings
};

}  // namespace http_server
