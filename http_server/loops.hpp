// The event loops of the process: one per CPU it may use, each run by a
// thread of its own for the life of the process. The start-up thread runs
// the first loop, which also accepts; the others get threads once serving
// starts. A loop whose thread the system refuses is left out, and the
// process serves with the loops it has: a thread that cannot be started
// never ends it.
//
// A loop's thread may change once: when it is stuck in a write that may
// not come back soon (a frozen file system), another thread takes the loop
// over and the stuck one ends once its write returns (takeOver()).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "http_server/event_loop.hpp"

namespace http_server {

class Loops {
 public:
  /// Makes up to `count` loops, at least one: fewer when the system refuses
  /// more. Null with the system's error when it refuses even the first.
  static std::unique_ptr<Loops> make(unsigned count, std::error_code& error);
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  std::size_t size() const { return loops_.size(); }
  EventLoop& operator[](std::size_t i) { return *loops_[i]; }

  /// Starts a thread for each loop but the first, and drops the loops whose
  /// thread the system refuses. From then on the loops live as long as the
  /// process: their threads never stop.
  void start();

  /// Runs the first loop on the calling thread until it is stopped, and
  /// returns then, whichever thread runs it by that time.
  void runFirst();

  /// Another thread runs `loop` from now on, in place of its thread, which is
  /// stuck in the work at the end of a turn, if `confirm()`, called once the
  /// new thread exists, says that it is still stuck (and that its work will
  /// know it was handed over): EventLoop::handOver() is called on it, then
  /// the new thread runs it. False when the system refuses a thread or
  /// confirm() declines; the loop is then left as it was.
  bool takeOver(EventLoop& loop, const std::function<bool()>& confirm);

 private:
  Loops() = default;
  void run(EventLoop& loop);

  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::mutex endLock_;
  std::condition_variable ended_;
  bool firstStopped_ = false;  // guarded by endLock_
};

/// The process's loops, once serving has made them: for the console, whose
/// writes to a file may need a stuck loop taken over. Null before.
Loops* servingLoops();

}  // namespace http_server
