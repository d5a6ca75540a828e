// One event loop: the only place its thread sleeps. It offers what the
// connections, the listener and the console need and nothing more: sockets
// that wait for bytes, the peer's end or room to write (through the system's
// backend, poller.hpp); deadlines after a delay; work posted from any thread,
// which wakes the loop; and work left for the end of the loop's turn, before
// it sleeps again. Deadlines are the timeout of the wait itself, and work
// posted while the loop sleeps wakes it through the backend, so that no
// wake-up can be missed and nothing needs a timed look.
//
// A loop also keeps one word that says whether its thread is in a call that
// may block (a console write to a full pipe or a frozen file system). The
// loops' monitor reads that word, and a loop whose thread stays in the same
// call is retaken by one compare-and-swap on it: another thread runs the
// loop from then on, and the thread in the call, once it comes back, learns
// from the same word that it lost the loop and touches it no more.
//
// The loop knows sockets, deadlines and work: never a request, an exchange
// or a connection, which it reaches only through SocketWatcher and Work.
// Everything but post(), blockingWord() and retake() runs on the thread that
// runs the loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>
#include <string_view>
#include <system_error>
#include <vector>

#include "http_server/line_stream.hpp"
#include "http_server/poller.hpp"

namespace http_server {

/// A piece of work for a loop: a function and what it is called with, with
/// no allocation of its own.
struct Work {
  void (*run)(void* context, std::uintptr_t argument) = nullptr;
  void* context = nullptr;
  std::uintptr_t argument = 0;

  void operator()() const { run(context, argument); }
};

/// Work posted to a loop from any thread, with its place in the loop's list
/// of posted work: a post allocates nothing, so it cannot fail. The poster
/// owns the node and may post it again only once its work has begun to run.
struct Posted {
  Work work;
  Posted* next = nullptr;
};

/// What a loop's blocking calls are watched by: the count of loops in such a
/// call, whether the monitor sleeps until the next call begins, and whether
/// a monitor and a spare thread exist at all. Kept by the loops; a loop
/// alone (a unit test) has none, and must not block.
struct BlockingWatch {
  std::atomic<unsigned> inCalls{0};
  // Set by the monitor before it sleeps; the first call to begin clears it
  // and wakes the monitor, and calls that begin while it looks wake nobody.
  std::atomic<bool> asleep{false};
  bool watched = false;
};

class EventLoop final : public BlockingCalls {
 public:
  /// A loop with its backend made; null with the system's error when the
  /// system refuses one (out of descriptors or memory).
  static std::unique_ptr<EventLoop> make(std::error_code& error);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  /// The socket's news goes to `watcher` once it may be read again (or its
  /// peer ended it, or it failed), and perhaps at other times (see
  /// SocketWatcher). False when the system refuses to watch it.
  bool waitReadable(Socket& socket, SocketWatcher& watcher) { return poller_.waitReadable(socket, watcher); }
  /// The same once it may take more bytes: `pending` are the bytes it did
  /// not take, which stay alive and unchanged until the news, and which the
  /// next write starts with.
  bool waitWritable(Socket& socket, SocketWatcher& watcher, std::string_view pending) {
    return poller_.waitWritable(socket, watcher, pending);
  }
  /// Before the socket is closed: no news of it comes afterwards.
  void forget(Socket& socket) { poller_.forget(socket); }

  /// The listener's news (connections to accept) goes to `watcher`; the
  /// system's error when it refuses.
  std::error_code watchListener(NativeSocket listener, SocketWatcher& watcher) {
    return poller_.watchListener(listener, watcher);
  }
  void forgetListener(NativeSocket listener) { poller_.forgetListener(listener); }
  /// One connection off the listener that this loop watches, non-blocking.
  Accepted accept(NativeSocket listener) { return poller_.accept(listener); }

  /// Runs `work` once `delay` has passed. Deadlines that fall due together
  /// run in the order they were set.
  void after(std::chrono::milliseconds delay, Work work);

  /// From any thread: runs `node.work` on the loop soon, waking it if it
  /// sleeps. Work posted from one thread runs in the order posted.
  void post(Posted& node) noexcept;

  /// Runs `work` at the end of this turn, once the news that woke the loop
  /// has been handled and before it waits again. Only work run there may
  /// make a call that may block (enterBlocking()): at a turn's end the
  /// loop's state is whole, so that another thread can go on with it.
  void atTurnEnd(Work work) { turnEnd_.push_back(work); }

  /// How run() ended.
  enum class Ended {
    Stopped,   // stop() was called
    Retaken,   // the thread was in a blocking call too long: another runs the loop now
  };
  /// Runs the loop on the calling thread until it is stopped or retaken.
  Ended run();
  /// From the loop's own work: run() returns once this turn is over.
  void stop() { stopped_ = true; }

  /// The watch over this loop's blocking calls; set once, before any thread
  /// runs the loop.
  void watchBlocking(BlockingWatch& watch) { watch_ = &watch; }
  /// Whether a blocking call of this loop would be retaken when it lasts.
  bool watched() const { return watch_ != nullptr && watch_->watched; }

  bool enterBlocking() noexcept override;
  bool exitBlocking() noexcept override;

  /// For the monitor, from its thread: the loop's word, odd while the loop's
  /// thread is in a blocking call; each call has a word of its own.
  std::uint64_t blockingWord() const { return word_.load(std::memory_order_acquire); }
  /// For the monitor: takes the loop from a thread still in the call whose
  /// word is `seen`. True when it did: the caller has the loop run by
  /// another thread, and the thread in the call gives it up when it returns.
  /// False when the call ended meanwhile.
  bool retake(std::uint64_t seen) noexcept;

 private:
  EventLoop() = default;
  struct Deadline {
    std::chrono::steady_clock::time_point due;
    std::uint64_t order;
    Work work;
    bool operator>(const Deadline& other) const {
      return due != other.due ? due > other.due : order > other.order;
    }
  };

  int nextTimeoutMs() const;
  void runPosted();
  void runDeadlines();
  bool runTurnEnd();

  Poller poller_;
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> deadlines_;
  std::uint64_t deadlinesSet_ = 0;
  // Work for the turn's end; the first `turnEndRun_` have run. A thread
  // retaken in one item leaves the rest here for the thread that goes on.
  std::vector<Work> turnEnd_;
  std::size_t turnEndRun_ = 0;
  bool stopped_ = false;

  // Even while the loop's thread is in no blocking call, odd while it is.
  // Its own thread adds 1 on the way in and 1 on the way out; a retake adds
  // 3, so that the way out fails and the count goes on, even, for the next.
  std::atomic<std::uint64_t> word_{0};
  BlockingWatch* watch_ = nullptr;

  std::mutex postedLock_;
  Posted* postedFirst_ = nullptr;  // guarded by postedLock_, in the order posted
  Posted* postedLast_ = nullptr;   // guarded by postedLock_
  bool wakeUpDue_ = false;         // guarded by postedLock_: wake() called since the last take
};

}  // namespace http_server
