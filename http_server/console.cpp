#include "http_server/console.hpp"

#include <algorithm>

namespace http_server {

namespace {
// While the system refuses the console's thread, it is asked for again after
// this long at first, then twice as long each time, up to a second.
constexpr std::chrono::milliseconds kFirstRetry{10};
constexpr std::chrono::milliseconds kLastRetry{1000};

template <void (LoopConsole::*Member)()>
Work workOf(LoopConsole* console) {
  return {[](void* self, std::uintptr_t) { (static_cast<LoopConsole*>(self)->*Member)(); }, console};
}
}  // namespace

std::uint64_t LoopConsole::add(ConsoleLines lines) {
  if (lines.empty()) return 0;
  const std::uint64_t first = lastTicket_ + 1;
  lastTicket_ += lines.ends.size();
  if (!stream_.writesAtTurnEnd()) {
    settle(first, stream_.writeLines(lines, loop_));
    return lastTicket_;
  }
  const auto base = static_cast<std::uint32_t>(bytes_.size());
  bytes_.append(lines.bytes);
  for (const std::uint32_t end : lines.ends) ends_.push_back(base + end);
  if (!flushDue_) {
    flushDue_ = true;
    loop_.atTurnEnd(workOf<&LoopConsole::flush>(this));
  }
  return lastTicket_;
}

// What became of the lines from ticket `first` to the last: those written
// are out, and so is every line before them, since a line goes out at once
// only behind an empty queue. The answers waiting for earlier lines are
// woken by the word of those (queuedOut), which is on its way. Queued
// lines are waited for.
void LoopConsole::settle(std::uint64_t first, const ConsoleStream::Flushed& done) {
  if (done.written != 0) outUpTo_ = std::max(outUpTo_, first + done.written - 1);
  if (done.lastQueued == 0) return;
  queued_.emplace_back(done.lastQueued, lastTicket_);
  if (toldOf_ == 0) {
    toldOf_ = done.lastQueued;
    stream_.whenWritten(toldOf_, *this);
  }
  if (retryIn_.count() == 0 && !stream_.writerRunning()) {
    retryIn_ = kFirstRetry;
    loop_.after(retryIn_, workOf<&LoopConsole::retryWriter>(this));
  }
}

void LoopConsole::whenOut(std::uint64_t ticket, Work work) {
  if (out(ticket)) {
    work();
    return;
  }
  waiting_.emplace_back(ticket, work);
}

// The turn's lines go out. They leave the loop's hands first: should this
// thread be stuck in a write long enough for the loop to be handed to
// another, the new thread starts with lines of its own, and this one, once
// its write returns, only posts word of these.
void LoopConsole::flush() {
  flushDue_ = false;
  std::string bytes;
  std::vector<std::uint32_t> ends;
  bytes.swap(bytes_);
  ends.swap(ends_);
  bytes_.swap(spareBytes_);
  ends_.swap(spareEnds_);
  const std::uint64_t last = lastTicket_;
  const std::uint64_t first = last - ends.size() + 1;

  const ConsoleStream::Flushed done = stream_.writeLines({bytes, ends}, loop_);
  if (done.handedOver) {
    loop_.post({[](void* self, std::uintptr_t ticket) { static_cast<LoopConsole*>(self)->markOut(ticket); }, this,
                static_cast<std::uintptr_t>(last)});
    return;
  }
  bytes.clear();
  ends.clear();
  spareBytes_.swap(bytes);
  spareEnds_.swap(ends);
  settle(first, done);
  wakeOut();
}

// Lines are out up to `ticket`: the answers behind them go on.
void LoopConsole::markOut(std::uint64_t ticket) {
  outUpTo_ = std::max(outUpTo_, ticket);
  wakeOut();
}

// The answers whose lines are out go on, each on the loop. An answer woken
// here may add lines and wait again meanwhile.
void LoopConsole::wakeOut() {
  if (waiting_.empty()) return;
  waking_.swap(waiting_);
  for (const auto& entry : waking_) {
    if (entry.first <= outUpTo_) entry.second();
    else waiting_.push_back(entry);
  }
  waking_.clear();
}

void LoopConsole::wake() { loop_.post(workOf<&LoopConsole::queuedOut>(this)); }

// On the loop: the stream has written every line up to toldOf_.
void LoopConsole::queuedOut() {
  const std::uint64_t written = toldOf_;
  std::uint64_t ticket = 0;
  while (!queued_.empty() && queued_.front().first <= written) {
    ticket = queued_.front().second;
    queued_.pop_front();
  }
  toldOf_ = 0;
  if (!queued_.empty()) {
    toldOf_ = queued_.back().first;
    stream_.whenWritten(toldOf_, *this);
  }
  if (ticket != 0) markOut(ticket);
}

// Asks for the console's thread again, while lines wait for it.
void LoopConsole::retryWriter() {
  if (queued_.empty() || stream_.writerRunning()) {
    retryIn_ = std::chrono::milliseconds(0);
    return;
  }
  retryIn_ = std::min(retryIn_ * 2, kLastRetry);
  loop_.after(retryIn_, workOf<&LoopConsole::retryWriter>(this));
}

}  // namespace http_server
