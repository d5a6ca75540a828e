#include "http_server/console.hpp"

#include <algorithm>

namespace http_server {

namespace {
// Where no loop may block, a batch that waits for room in the stream is
// tried again after this long at first, then twice as long each time, up to
// the last: the lines go out soon after the stream has room.
constexpr std::chrono::milliseconds kFirstRetry{5};
constexpr std::chrono::milliseconds kLastRetry{100};
// Line storage kept for the next batch unless a stall grew it past this.
constexpr std::size_t kKeptBytes = 64 * 1024;

template <void (LoopConsole::*Member)()>
Work workOf(LoopConsole* console) {
  return {[](void* self, std::uintptr_t) { (static_cast<LoopConsole*>(self)->*Member)(); }, console};
}
}  // namespace

LoopConsole::LoopConsole(EventLoop& loop, LineStream& stream) : loop_(loop), stream_(stream) {
  batchOutNode_.work = workOf<&LoopConsole::batchOut>(this);
  for (Lines& lines : lines_) lines.batch.owner = this;
}

std::uint64_t LoopConsole::add(ConsoleLines lines) {
  if (lines.empty()) return 0;
  Lines& to = lines_[filling_];
  const auto base = static_cast<std::uint32_t>(to.bytes.size());
  to.bytes.append(lines.bytes);
  for (const std::uint32_t end : lines.ends) to.ends.push_back(base + end);
  lastTicket_ += lines.ends.size();
  // While a batch is in the stream, these go once its word comes.
  if (!flushDue_ && !inStream_) {
    flushDue_ = true;
    loop_.atTurnEnd(workOf<&LoopConsole::flush>(this));
  }
  return lastTicket_;
}

void LoopConsole::whenOut(std::uint64_t ticket, Work work) {
  if (out(ticket)) {
    work();
    return;
  }
  waiting_.emplace_back(ticket, work);
}

void LoopConsole::flush() {
  flushDue_ = false;
  if (inStream_ || lines_[filling_].ends.empty()) return;
  handOver();
}

// The turn's lines go to the stream. The loop's state is whole before the
// hand-over, since its thread may lose the loop in the write: the batch
// counts as in the stream, and new lines go to the other storage.
void LoopConsole::handOver() {
  Lines& handed = lines_[filling_];
  handed.batch.lines = {handed.bytes, handed.ends};
  handedUpTo_ = lastTicket_;
  inStream_ = true;
  filling_ ^= 1;
  switch (stream_.handOver(handed.batch, loop_)) {
    case LineStream::Handed::Lost:
      return;  // another thread runs the loop now; word of the batch comes to it
    case LineStream::Handed::Written:
      batchOut();
      return;
    case LineStream::Handed::Queued:
      if (!loop_.watched() && retryIn_.count() == 0) {
        retryIn_ = kFirstRetry;
        loop_.after(retryIn_, workOf<&LoopConsole::retry>(this));
      }
      return;
  }
}

void LoopConsole::written(LineStream::Batch&) { loop_.post(batchOutNode_); }

// On the loop: the batch in the stream is out. The answers behind it go on,
// and the lines written meanwhile go at this turn's end.
void LoopConsole::batchOut() {
  Lines& done = lines_[filling_ ^ 1];
  inStream_ = false;
  outUpTo_ = handedUpTo_;
  if (done.bytes.capacity() > kKeptBytes) {
    std::string().swap(done.bytes);
    std::vector<std::uint32_t>().swap(done.ends);
  } else {
    done.bytes.clear();
    done.ends.clear();
  }
  wakeOut();
  if (!flushDue_ && !lines_[filling_].ends.empty()) {
    flushDue_ = true;
    loop_.atTurnEnd(workOf<&LoopConsole::flush>(this));
  }
}

// Where no loop may block: the stream is tried again while a batch waits.
void LoopConsole::retry() {
  if (!inStream_) {
    retryIn_ = std::chrono::milliseconds(0);
    return;
  }
  stream_.retry(loop_);
  retryIn_ = std::min(retryIn_ * 2, kLastRetry);
  loop_.after(retryIn_, workOf<&LoopConsole::retry>(this));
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

}  // namespace http_server
