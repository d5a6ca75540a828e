// The Windows backend of the event loop: one completion port per loop, which
// the loop sleeps in, and a packet of its own on the port for the wake-up
// that work posted from another thread needs.
//
// A completion port tells of operations that ended, not of sockets that may
// be read, so a socket's wait is an operation: one zero-byte overlapped
// receive, which ends when bytes, the peer's end or a failure come, and takes
// no byte; the connection then reads with plain non-blocking receives. A
// waiting socket costs the port nothing until its receive ends, so a wake-up
// costs the same however many sockets wait idle. Room to write has no such
// signal (a zero-byte send ends at once), so a socket that did not take all
// of its bytes gets those as one overlapped send, straight from the
// connection's bytes, whose end is the news; the next write then reports
// them as moved before it sends more. An answer that waits for a slow
// reader is held once, by its connection.
//
// The listener accepts with AcceptEx, several at once, each into a socket
// made for it beforehand: an AcceptEx's end is the listener's news, and
// accept() hands out its socket, or its failure, and starts it again.
//
// The system writes an operation's OVERLAPPED until the operation's end is
// taken from the port, even after its socket was closed (its operations then
// end as aborted), so what a socket or listener keeps for its operations
// lives apart from it and goes only once the last of them has ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <vector>

namespace http_server {

struct SocketWatch;  // what a socket keeps for its operations (poller_iocp.cpp)

class Socket {
 public:
  /// Takes `socket`, a non-blocking socket.
  explicit Socket(NativeSocket socket) : socket_(socket) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  /// Reads what the socket has now into `size` bytes at `into` (not 0).
  IoResult read(char* into, std::size_t size);

  /// Writes as much of `size` bytes at `from` (not 0) as the socket takes
  /// now. After a wait for room, the bytes that the wait sent come first,
  /// as moved, without a system call; while that send is still under way,
  /// nothing is written.
  IoResult write(const char* from, std::size_t size);

  /// Ends the sending side; reading goes on.
  void shutdownSend();

 private:
  friend class Poller;

  NativeSocket socket_;
  SocketWatch* watch_ = nullptr;  // from the first wait until forgotten
};

class Poller {
 public:
  Poller() = default;
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  /// Makes the completion port; the system's error when it refuses.
  std::error_code open();

  /// News of `socket` goes to `watcher` once bytes, the peer's end or a
  /// failure come (and when a send that waited for room ends), until it is
  /// forgotten; returns at once. False when the system refuses.
  bool waitReadable(Socket& socket, SocketWatcher& watcher);
  /// The same once the socket has taken `pending`, the bytes it did not
  /// take: they are sent as they are, so they must stay alive and unchanged
  /// until the news (no other news comes before it), and the next write
  /// starts with them.
  bool waitWritable(Socket& socket, SocketWatcher& watcher, std::string_view pending);
  /// Before `socket` is closed: no news of it comes afterwards. Its
  /// operations under way are cancelled; what they use goes once they end.
  void forget(Socket& socket);

  /// A listener's accepts end on one port: one loop watches it, and hands
  /// out what it takes.
  static constexpr bool kListenerShared = false;
  /// News comes once for each accept that ended.
  static constexpr bool kListenerNewsRepeats = false;

  /// News of `listener`, a listening socket of this process's overlapped
  /// kind, goes to `watcher`: an accept has ended. The system's error when
  /// it refuses.
  std::error_code watchListener(NativeSocket listener, SocketWatcher& watcher);
  void forgetListener(NativeSocket listener);
  /// The connection that the oldest ended accept on `listener` took,
  /// non-blocking, or that accept's failure; nothing while none has ended.
  Accepted accept(NativeSocket listener);

  /// From any thread: the next wait() returns, and says it was woken.
  void wake();

  /// Sleeps until news comes or `timeoutMs` pass (never when 0, for ever
  /// when negative), hands each socket's news to its watcher, and returns
  /// whether wake() was called meanwhile.
  bool wait(int timeoutMs);

 private:
  struct ListenerWatch;
  struct AcceptOp;

  SocketWatch* watchOf(Socket& socket, SocketWatcher& watcher);
  ListenerWatch* listenerFor(NativeSocket listener);
  bool startAccept(ListenerWatch& listener);
  void acceptEnded(AcceptOp& op);
  void dropListenerIfDone(ListenerWatch& listener);

  void* port_ = nullptr;  // the completion port's HANDLE
  // The listeners watched, and those forgotten whose accepts have not all
  // ended yet.
  std::vector<ListenerWatch*> listeners_;
};

}  // namespace http_server
