// One event loop: the only place its thread sleeps. It offers what the
// connections, the listener and the console need and nothing more: sockets
// that wait for bytes, the peer's end or room to write (through the system's
// backend, poller.hpp); deadlines after a delay; work posted from any thread,
// which wakes the loop; and work left for the end of the loop's turn, before
// it sleeps again. Deadlines are the timeout of the wait itself, and work
// posted while the loop sleeps wakes it through the backend, so that no
// wake-up can be missed and nothing needs a timed look.
//
// The loop knows sockets, deadlines and work: never a request, an exchange
// or a connection, which it reaches only through SocketWatcher and Work.
// Everything but post() and handOver() runs on the thread that runs the loop.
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

class EventLoop {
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

  /// From any thread: runs `work` on the loop soon, waking it if it sleeps.
  /// Work posted from one thread runs in the order posted. False when the
  /// loop has no room for it (out of memory), and it will not run.
  bool post(Work work) noexcept;

  /// Runs `work` at the end of this turn, once the news that woke the loop
  /// has been handled and before it waits again.
  void atTurnEnd(Work work) { turnEnd_.push_back(work); }

  /// How run() ended.
  enum class Ended {
    Stopped,     // stop() was called
    HandedOver,  // handOver(): another thread runs the loop now
  };
  /// Runs the loop on the calling thread until it is stopped or handed over.
  Ended run();
  /// From the loop's own work: run() returns once this turn is over.
  void stop() { stopped_ = true; }

  /// For a thread that takes the loop over from one stuck in work at the end
  /// of a turn (a write to a file system that is frozen): called while that
  /// work has not returned, and before the taking thread calls run(). The
  /// stuck run() returns HandedOver as soon as its work does, without
  /// touching the loop again; the work itself must know that it was handed
  /// over and touch nothing of the loop but post() (see ConsoleStream).
  void handOver() { generation_.fetch_add(1, std::memory_order_acq_rel); }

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
  bool runTurnEnd(std::uint64_t generation);

  Poller poller_;
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> deadlines_;
  std::uint64_t deadlinesSet_ = 0;
  std::vector<Work> turnEnd_;
  std::vector<Work> turnEndSpare_;  // the storage of the last turn's end, for the next
  bool stopped_ = false;
  std::atomic<std::uint64_t> generation_{0};  // run() calls handed over so far

  std::mutex postedLock_;
  std::vector<Work> posted_;         // guarded by postedLock_
  bool wakeUpDue_ = false;           // guarded by postedLock_: wake() called since the last take
  std::vector<Work> postedRunning_;  // the loop's own
};

}  // namespace http_server
