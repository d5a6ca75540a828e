#include "http_server/loops.hpp"

#include <atomic>
#include <system_error>
#include <thread>

namespace http_server {

namespace {
std::atomic<Loops*> processLoops{nullptr};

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

Loops* servingLoops() { return processLoops.load(std::memory_order_acquire); }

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
    loops->loops_.push_back(std::move(loop));
  }
  processLoops.store(loops.get(), std::memory_order_release);
  return loops;
}

void Loops::start() {
  std::size_t kept = 1;
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    EventLoop* const loop = loops_[i].get();
    if (startThread([this, loop] { run(*loop); })) {
      loops_[kept++] = std::move(loops_[i]);
    } else {
      // Nothing refers to a loop that never ran: it goes with its backend.
      loops_[i].reset();
    }
  }
  loops_.resize(kept);
}

void Loops::run(EventLoop& loop) {
  if (loop.run() == EventLoop::Ended::HandedOver) return;
  // Only the first loop is ever stopped: by the accept loop, when accepting
  // has failed for good. The start-up thread may be waiting for that.
  const std::lock_guard<std::mutex> hold(endLock_);
  firstStopped_ = true;
  ended_.notify_all();
}

void Loops::runFirst() {
  if (loops_.front()->run() == EventLoop::Ended::Stopped) return;
  std::unique_lock<std::mutex> hold(endLock_);
  ended_.wait(hold, [this] { return firstStopped_; });
}

bool Loops::takeOver(EventLoop& loop, const std::function<bool()>& confirm) {
  // The thread is made first, since the system may refuse it, and then
  // waits for the word: it may not touch the loop before handOver() has
  // told the stuck run() to leave it, and not at all if the stuck work
  // came back meanwhile.
  struct Start {
    std::mutex lock;
    std::condition_variable told;
    bool decided = false;
    bool go = false;
  };
  auto start = std::make_shared<Start>();
  const bool started = startThread([this, &loop, start] {
    {
      std::unique_lock<std::mutex> hold(start->lock);
      start->told.wait(hold, [&] { return start->decided; });
      if (!start->go) return;
    }
    run(loop);
  });
  if (!started) return false;
  const bool go = confirm();
  if (go) loop.handOver();
  const std::lock_guard<std::mutex> hold(start->lock);
  start->decided = true;
  start->go = go;
  start->told.notify_one();
  return go;
}

}  // namespace http_server
