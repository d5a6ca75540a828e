#include "http_server/event_loops.hpp"

#include <thread>

#include "http_server/connection.hpp"

namespace http_server {

namespace {
// One thread runs each loop, and on POSIX every socket of a loop is created,
// used and closed on that thread alone (the accept loop hands new ones over
// as plain descriptors): the reactor may then skip its per-socket locks.
// Posting work to a loop from elsewhere stays safe either way.
#if defined(_WIN32)
constexpr int kConcurrencyHint = 1;
#else
constexpr int kConcurrencyHint = ASIO_CONCURRENCY_HINT_UNSAFE_IO;
#endif
}  // namespace

// The loop's reactor (its own descriptors for waiting and waking) is made
// with the loop's first descriptor: on Linux the socket watch's set, elsewhere
// a spare socket. Made here, at start-up, it cannot fail later for want of a
// descriptor, when a loop's first connection comes while the process has none
// to spare, which would end the process.
#if defined(__linux__)
EventLoops::Loop::Loop() : context(kConcurrencyHint), state(context, connectionNews) {}
#else
EventLoops::Loop::Loop() : context(kConcurrencyHint), state(context) { const AcceptedSocket first(context); }
#endif

EventLoops::EventLoops(unsigned count) {
  if (count == 0) count = 1;
  for (unsigned i = 0; i < count; ++i) {
    Loop& loop = *loops_.emplace_back(std::make_unique<Loop>());
    guards_.emplace_back(asio::make_work_guard(loop.context));
  }
}

void EventLoops::start() {
  for (std::size_t i = 1; i < loops_.size(); ++i)
    std::thread([context = &loops_[i]->context] { context->run(); }).detach();
}

void EventLoops::startFirst() {
  std::thread([context = &loops_.front()->context] { context->run(); }).detach();
}

}  // namespace http_server
