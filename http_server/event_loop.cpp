#include "http_server/event_loop.hpp"

#include <new>

namespace http_server {

std::unique_ptr<EventLoop> EventLoop::make(std::error_code& error) {
  std::unique_ptr<EventLoop> loop(new (std::nothrow) EventLoop());
  if (!loop) {
    error = std::make_error_code(std::errc::not_enough_memory);
    return nullptr;
  }
  error = loop->poller_.open();
  if (error) return nullptr;
  return loop;
}

void EventLoop::after(std::chrono::milliseconds delay, Work work) {
  deadlines_.push({std::chrono::steady_clock::now() + delay, deadlinesSet_++, work});
}

bool EventLoop::post(Work work) noexcept {
  bool wakeUp = false;
  {
    const std::lock_guard<std::mutex> hold(postedLock_);
    try {
      posted_.push_back(work);
    } catch (const std::bad_alloc&) {
      return false;
    }
    // One wake-up stands for every post until the loop takes them: the
    // loop takes them all, under this lock, once that wake-up comes.
    wakeUp = !wakeUpDue_;
    wakeUpDue_ = true;
  }
  if (wakeUp) poller_.wake();
  return true;
}

EventLoop::Ended EventLoop::run() {
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  for (;;) {
    if (!runTurnEnd(generation)) return Ended::HandedOver;
    if (stopped_) {
      stopped_ = false;
      return Ended::Stopped;
    }
    // Work left for the end of a turn by the end of the last one runs after
    // a look at the news, not after a sleep.
    const int timeout = turnEnd_.empty() ? nextTimeoutMs() : 0;
    if (poller_.wait(timeout)) runPosted();
    runDeadlines();
  }
}

// Until the first deadline, rounded up so that the wait does not end just
// before it and spin; for ever without one.
int EventLoop::nextTimeoutMs() const {
  if (deadlines_.empty()) return -1;
  const auto left = deadlines_.top().due - std::chrono::steady_clock::now();
  if (left <= left.zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void EventLoop::runPosted() {
  {
    const std::lock_guard<std::mutex> hold(postedLock_);
    postedRunning_.swap(posted_);
    wakeUpDue_ = false;
  }
  for (const Work& work : postedRunning_) work();
  postedRunning_.clear();
}

void EventLoop::runDeadlines() {
  if (deadlines_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  while (!deadlines_.empty() && deadlines_.top().due <= now) {
    const Work work = deadlines_.top().work;
    deadlines_.pop();
    work();
  }
}

// Runs the work left for this turn's end; false once the loop was handed
// over meanwhile. The work runs from a list of its own, so that a thread
// stuck in one item leaves the loop's lists to the thread that takes over;
// what the stuck thread had still to run, it posts to that one.
bool EventLoop::runTurnEnd(std::uint64_t generation) {
  if (turnEnd_.empty()) return true;
  std::vector<Work> running = std::move(turnEndSpare_);
  running.swap(turnEnd_);
  for (std::size_t i = 0; i < running.size(); ++i) {
    running[i]();
    if (generation_.load(std::memory_order_acquire) != generation) {
      for (++i; i < running.size(); ++i) post(running[i]);
      return false;
    }
  }
  running.clear();
  turnEndSpare_ = std::move(running);
  return true;
}

}  // namespace http_server
