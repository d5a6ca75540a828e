#include "http_server/loops.hpp"

#include <chrono>
#include <system_error>
#include <thread>

namespace http_server {

namespace {
// How often the monitor looks at the loops while one is in a blocking call,
// and so about how long such a call keeps its loop before it is retaken.
constexpr auto kLookEvery = std::chrono::milliseconds(100);

// A thread for `work`, or false when the system refuses one.
template <typename Work>
bool startThread(Work&& work) {
  try {
    std::thread(std::forward<Work>(work)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}
}  // namespace

std::unique_ptr<Loops> Loops::make(unsigned count, std::error_code& error) {
  std::unique_ptr<Loops> loops(new Loops());
  if (count == 0) count = 1;
  for (unsigned i = 0; i < count; ++i) {
    std::error_code refused;
    std::unique_ptr<EventLoop> loop = EventLoop::make(refused);
    if (!loop) {
      if (i == 0) {
        error = refused;
        return nullptr;
      }
      break;
    }
    loop->watchBlocking(loops->watch_);
    loops->loops_.push_back(std::move(loop));
  }
  return loops;
}

void Loops::start() {
  stopStartUpLoop_.work = {[](void* self, std::uintptr_t) {
                             auto& loops = *static_cast<Loops*>(self);
                             const std::lock_guard<std::mutex> hold(loops.lock_);
                             if (loops.startUpRuns_ != nullptr) loops.startUpRuns_->stop();
                           },
                           this};
  // The monitor and the spare come first: whether the loops may block is
  // settled before any of them runs.
  if (startThread([this] { monitor(); })) {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      ++sparesComing_;
    }
    if (startThread([this] { serve(nullptr, false); })) {
      watch_.watched = true;
    } else {
      const std::lock_guard<std::mutex> hold(lock_);
      --sparesComing_;
    }
  }
  std::size_t kept = 1;
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    EventLoop* const loop = loops_[i].get();
    if (startThread([this, loop] { serve(loop, false); })) {
      loops_[kept++] = std::move(loops_[i]);
    } else {
      // Nothing refers to a loop that never ran: it goes with its backend.
      loops_[i].reset();
    }
  }
  loops_.resize(kept);
}

void Loops::runFirst() { serve(loops_.front().get(), true); }

// The life of every thread that runs loops: it runs `loop`, if any, until
// the loop is stopped or retaken, then waits as a spare for a retaken loop
// to run, unless a spare waits already: then it ends. The start-up thread
// never ends that way (it is preferred as the spare), and returns once the
// first loop has stopped.
void Loops::serve(EventLoop* loop, bool startUp) {
  std::unique_lock<std::mutex> hold(lock_);
  if (!startUp && loop == nullptr) --sparesComing_;
  for (;;) {
    if (loop != nullptr) {
      if (startUp) startUpRuns_ = loop;
      hold.unlock();
      const EventLoop::Ended ended = loop->run();
      hold.lock();
      if (startUp) startUpRuns_ = nullptr;
      if (ended == EventLoop::Ended::Stopped) {
        // Only the first loop is ever stopped by its own work: by the
        // accept loop, when accepting has failed for good. The start-up
        // thread returns with it, and is told when another thread ran it.
        if (loop == loops_.front().get()) firstStopped_ = true;
        news_.notify_all();
        if (startUp && firstStopped_) return;
        if (!startUp) {
          // Whoever runs the first loop stops last: the start-up thread
          // stops what it runs, to return.
          if (startUpRuns_ != nullptr) startUpRuns_->post(stopStartUpLoop_);
          return;
        }
      }
      loop = nullptr;
    }
    if (startUp && firstStopped_) return;
    if (!startUp && spares_ + sparesComing_ != 0) return;  // a spare waits already
    if (startUp && spares_ != 0) oneSpareLess_ = true;     // this thread is the spare now
    ++spares_;
    news_.notify_all();
    news_.wait(hold, [&] {
      return handed_ != nullptr || (startUp && firstStopped_) || (!startUp && oneSpareLess_);
    });
    --spares_;
    if (startUp && firstStopped_) return;
    if (!startUp && oneSpareLess_ && handed_ == nullptr) {
      oneSpareLess_ = false;
      return;
    }
    // One spare fewer is wanted only while two wait: taking a loop leaves one.
    loop = handed_;
    handed_ = nullptr;
    oneSpareLess_ = false;
  }
}

// Sleeps while no loop is in a blocking call; once one is, looks every
// kLookEvery, and retakes a loop that is still in the call it was in at the
// look before. The looks go on for as long as calls come, and the monitor
// sleeps again only after a period without any: woken at the start of
// every call, it would cost a loop that writes at each turn a wake-up of
// this thread a turn.
//
// Its sleep and a call's start meet in one order: the monitor says it
// sleeps before it looks at the count, and a call counts itself before it
// looks whether the monitor sleeps. Either the monitor sees the call, or
// the call sees the monitor asleep and wakes it.
void Loops::monitor() {
  std::vector<std::uint64_t> seen(loops_.size(), 0);
  for (;;) {
    watch_.asleep.store(true, std::memory_order_seq_cst);
    if (watch_.inCalls.load(std::memory_order_seq_cst) == 0) watch_.asleep.wait(true, std::memory_order_seq_cst);
    watch_.asleep.store(false, std::memory_order_seq_cst);
    for (bool calls = true; calls;) {
      std::this_thread::sleep_for(kLookEvery);
      calls = false;
      for (std::size_t i = 0; i < loops_.size(); ++i) {
        const std::uint64_t word = loops_[i]->blockingWord();
        // A word that moved since the look before, or that is in a call.
        if (word != seen[i] || (word & 1) != 0) calls = true;
        if ((word & 1) != 0 && word == seen[i] && retake(*loops_[i], word)) {
          seen[i] = 0;
          continue;
        }
        seen[i] = word;
      }
    }
  }
}

// A retake needs a waiting spare; without one the loop stays with its
// thread, and the monitor asks for a spare and tries again at its next look.
bool Loops::retake(EventLoop& loop, std::uint64_t seen) {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (spares_ == 0 || handed_ != nullptr) {
      if (sparesComing_ == 0) askForSpare();
      return false;
    }
    if (!loop.retake(seen)) return false;
    handed_ = &loop;
    news_.notify_all();
    if (spares_ == 1 && sparesComing_ == 0) askForSpare();
  }
  return true;
}

// Called with lock_ held. A refused thread is only asked for again later.
void Loops::askForSpare() {
  ++sparesComing_;
  if (!startThread([this] { serve(nullptr, false); })) --sparesComing_;
}

}  // namespace http_server
