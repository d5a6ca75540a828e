// The event loops of the process: one per CPU it may use, and every thread
// they need, made once at start-up: a thread per loop (the start-up thread
// runs the first, which also accepts), one monitor and one spare. A loop
// whose thread the system refuses is left out, and the process serves with
// the loops it has; without a monitor or a spare, no loop may block at all
// (EventLoop::watched()). A thread that cannot be started never ends the
// process.
//
// The monitor sleeps until a loop begins a call that may block, then looks
// every 100 ms for as long as calls come, and sleeps again after a look
// period without any. A loop found in the same call at two looks in a row
// is retaken by one compare-and-swap on its word (EventLoop::retake()),
// and the spare runs it from then on. The thread that comes back from the
// call touches the loop no more: it finishes what it holds (a console pen),
// then waits as the spare if there is none, or ends. A new spare is asked
// for after a retake; when the system refuses it, only the next retake
// waits for one.
#pragma once

#include <condition_variable>
#include <cstddef>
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

  /// Makes the monitor and the spare, then a thread for each loop but the
  /// first, and drops the loops whose thread the system refuses. From then
  /// on the loops live as long as the process.
  void start();

  /// Runs the first loop on the calling thread until it is stopped, and
  /// returns then, whichever thread runs it by that time. While another
  /// thread runs it, the calling thread waits as the spare.
  void runFirst();

  /// Whether every loop's blocking calls are watched: a monitor and a spare
  /// were made.
  bool watched() const { return watch_.watched; }

 private:
  Loops() = default;
  void serve(EventLoop* loop, bool startUp);
  void monitor();
  bool retake(EventLoop& loop, std::uint64_t seen);
  void askForSpare();

  std::vector<std::unique_ptr<EventLoop>> loops_;
  BlockingWatch watch_;

  // Threads that wait for a loop to run: the spare, and the start-up thread
  // while another thread runs the first loop.
  std::mutex lock_;
  std::condition_variable news_;
  unsigned spares_ = 0;            // guarded by lock_: threads waiting as spares
  unsigned sparesComing_ = 0;      // guarded by lock_: started, not yet waiting
  EventLoop* handed_ = nullptr;    // guarded by lock_: a retaken loop for a spare
  bool oneSpareLess_ = false;      // guarded by lock_: one spare too many ends
  bool firstStopped_ = false;      // guarded by lock_
  EventLoop* startUpRuns_ = nullptr;  // guarded by lock_: the loop the start-up thread runs
  Posted stopStartUpLoop_;         // stops that loop, once the first has stopped elsewhere
};

}  // namespace http_server
