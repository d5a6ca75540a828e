#include "http_server/event_loop.hpp"

#include <new>

namespace http_server {

namespace {
// The word of the blocking call this thread is in, and whether this thread
// lost the loop it ran to a retake while in one: from then on it touches
// the loop no more, and its run() returns as soon as control comes back.
thread_local std::uint64_t callWord = 0;
thread_local bool loopLost = false;
}  // namespace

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

void EventLoop::post(Posted& node) noexcept {
  bool wakeUp = false;
  node.next = nullptr;
  {
    const std::lock_guard<std::mutex> hold(postedLock_);
    if (postedLast_ != nullptr) postedLast_->next = &node;
    else postedFirst_ = &node;
    postedLast_ = &node;
    // One wake-up stands for every post until the loop takes them: the
    // loop takes them all, under this lock, once that wake-up comes.
    wakeUp = !wakeUpDue_;
    wakeUpDue_ = true;
  }
  if (wakeUp) poller_.wake();
}

bool EventLoop::enterBlocking() noexcept {
  if (!watched()) return false;
  // Only this thread changes an even word, so the count needs no exchange
  // on the way in; the monitor learns of the call from the count.
  callWord = word_.load(std::memory_order_relaxed) + 1;
  word_.store(callWord, std::memory_order_seq_cst);
  watch_->inCalls.fetch_add(1, std::memory_order_seq_cst);
  if (watch_->asleep.load(std::memory_order_seq_cst) && watch_->asleep.exchange(false, std::memory_order_seq_cst)) {
    watch_->asleep.notify_one();
  }
  return true;
}

bool EventLoop::exitBlocking() noexcept {
  std::uint64_t expected = callWord;
  // The watch outlives every loop, and is read here before the word may
  // hand the loop to another thread.
  BlockingWatch& watch = *watch_;
  if (word_.compare_exchange_strong(expected, callWord + 1, std::memory_order_acq_rel)) {
    watch.inCalls.fetch_sub(1, std::memory_order_seq_cst);
    return true;
  }
  // Retaken: the monitor took this call off the count with the loop.
  loopLost = true;
  return false;
}

bool EventLoop::retake(std::uint64_t seen) noexcept {
  if ((seen & 1) == 0) return false;
  if (!word_.compare_exchange_strong(seen, seen + 3, std::memory_order_acq_rel)) return false;
  watch_->inCalls.fetch_sub(1, std::memory_order_seq_cst);
  return true;
}

EventLoop::Ended EventLoop::run() {
  loopLost = false;
  for (;;) {
    if (!runTurnEnd()) return Ended::Retaken;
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

// Each node is unlinked before its work runs, since the work may post it
// again at once.
void EventLoop::runPosted() {
  Posted* node;
  {
    const std::lock_guard<std::mutex> hold(postedLock_);
    node = postedFirst_;
    postedFirst_ = postedLast_ = nullptr;
    wakeUpDue_ = false;
  }
  while (node != nullptr) {
    Posted* const next = node->next;
    const Work work = node->work;
    node->next = nullptr;
    work();
    node = next;
  }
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

// Runs the work left for this turn's end, one item at a time from the
// loop's own list; work added meanwhile waits for the next turn. False once
// this thread lost the loop in an item: the list, with what is left of it,
// is then the next thread's, and this one touches it no more.
bool EventLoop::runTurnEnd() {
  const std::size_t due = turnEnd_.size();
  while (turnEndRun_ < due) {
    const Work work = turnEnd_[turnEndRun_++];
    work();
    if (loopLost) return false;
  }
  if (due != 0) {
    turnEnd_.erase(turnEnd_.begin(), turnEnd_.begin() + static_cast<std::ptrdiff_t>(due));
    turnEndRun_ = 0;
  }
  return true;
}

}  // namespace http_server
