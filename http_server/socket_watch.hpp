// Where an event loop's connections wait for their sockets, on Linux: a
// readiness set of the loop's own, edge-triggered, which the loop waits on
// as one descriptor. A socket joins it the first time its connection has to
// wait (for a request, for the rest of one, or for room to write) and stays
// until it is closed; every later wait then costs nothing. The sockets are
// plain descriptors that the loop's reactor never sees: there, each wait
// would re-arm the socket with a system call, and every request would also
// raise an event in the reactor that nobody waits for.
// Each time the set has news, it is read, and read again while news keeps
// coming, and the loop's own descriptor is re-armed once the turn goes back
// to the loop; re-arming looks at the set again, so news that did not fit
// waits for the loop's next turn.
// While the loop has nothing else to do (no handler of ours queued on it, no
// timer, no coroutine waiting), the watch also sleeps in the set itself
// rather than handing the turn back: a loop woken by the reactor pays its
// wait, the set's reading and the re-arm, three system calls, where a sleep
// in the set is one. What could need the loop meanwhile wakes the sleep: the
// listener, which waits in the set too, and a nudge from a thread that handed
// the loop work.
#pragma once

#if defined(__linux__)
#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace http_server {

class SocketWatch {
 public:
  /// Called on the loop's thread with what a socket was added with, each
  /// time that socket has news: bytes, the peer's end, an error, or (once
  /// asked for) room to write. News may come at any time, not only while
  /// its connection waits, and more than once for the same bytes. `ended`
  /// says that the peer has ended its side or the socket failed: bytes that
  /// came with that news are then not all there is to read, since the end
  /// itself is still to be read, and no further news will come for it.
  using Ready = void (*)(void* watched, bool ended);

  /// Throws std::system_error when the set cannot be made: the loop could
  /// not serve a connection without it.
  SocketWatch(asio::io_context& context, Ready ready);
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;
  ~SocketWatch();

  /// Watches `socket` for bytes and its peer's end from now until it is
  /// closed, with `watched` handed to the ready call. False when the system
  /// refuses (out of memory, or of watches).
  bool add(int socket, void* watched);
  /// Also reports room to write on `socket`, already added, from now on.
  /// Writes that have to wait are rare, so sockets start without it: the
  /// room an acknowledgement makes would otherwise be news as well.
  bool addWrites(int socket, void* watched);
  /// Stops watching `socket`, which is about to be closed. Closing alone
  /// does not end the watch while another process holds a duplicate of
  /// the socket (a debugger, say), and news would then come for an object
  /// that is gone.
  void remove(int socket);

  /// Calls `news(context)` on the loop's thread each time `listener` has
  /// news (connections to accept), from now on: it takes them all, since
  /// news is a change. False when the system refuses.
  bool addListener(int listener, void (*news)(void*), void* context);

  /// Work of the loop's own that a sleep in the set would hold up: a
  /// handler of ours queued on the loop, a timer, a coroutine's wait. While
  /// any hold lives, the watch hands the turn back after each round of
  /// news, as the loop's other work needs. Made and dropped on the loop's
  /// thread.
  class Hold {
   public:
    explicit Hold(SocketWatch& watch) : watch_(&watch) { ++watch.holds_; }
    Hold(Hold&& other) noexcept : watch_(std::exchange(other.watch_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (watch_ != nullptr) --watch_->holds_;
    }

   private:
    SocketWatch* watch_;
  };
  Hold hold() { return Hold(*this); }

  /// From any thread, after handing the loop a handler: wakes the watch if
  /// it sleeps in the set, so that the loop runs the handler.
  void nudge();

 private:
  bool join(int descriptor, std::uint32_t events, void* watched);
  bool control(int operation, int socket, std::uint32_t events, void* watched);
  void arm();
  void readNews();
  int nextWait(int news, int round, std::chrono::steady_clock::time_point turnEnds);

  asio::posix::stream_descriptor set_;
  bool armed_ = false;
  Ready ready_;
  int holds_ = 0;
  // The listener, found among the news by its address.
  struct Listener {
    void (*news)(void*) = nullptr;
    void* context = nullptr;
  } listener_;
  // An eventfd that nudges ring, with a marker for its news.
  int doorbell_ = -1;
  char doorbellNews_ = 0;
  // Nudges counted, and the count the loop last handed its turn back for:
  // a nudge that comes while the watch is not asleep is seen before it
  // sleeps next.
  std::atomic<std::uint64_t> nudges_{0};
  std::uint64_t nudgesSeen_ = 0;
  std::atomic<bool> sleeping_{false};
};

}  // namespace http_server

#endif
