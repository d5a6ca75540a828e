// The console lines of one event loop's connections, each in one whole write
// and in order, and the answers behind them, which leave only once their
// lines are out. A stream that never waits (a pipe, a terminal, a socket)
// takes a line as soon as its handler has written it. A file may wait for
// as long as its file system is frozen, so the lines that handlers write to
// one during a turn of the loop go out together at the turn's end, where the
// console's thread watches the write (console_stream.hpp). Lines that the
// stream cannot take at once are queued for the console's own thread; the
// loop goes on serving meanwhile, and only the answers behind those lines
// wait, until the console's thread posts word back to the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "http_server/console_stream.hpp"
#include "http_server/event_loop.hpp"
#include "http_server/response.hpp"

namespace http_server {

class LoopConsole final : private ConsoleWaiter {
 public:
  LoopConsole(EventLoop& loop, ConsoleStream& stream) : loop_(loop), stream_(stream) {}
  LoopConsole(const LoopConsole&) = delete;
  LoopConsole& operator=(const LoopConsole&) = delete;

  /// Takes `lines` to write at the end of this turn, and returns the ticket
  /// of the last: an answer behind them leaves once out(ticket). 0 for none.
  std::uint64_t add(ConsoleLines lines);

  /// Whether every line up to `ticket` is out (always, for 0).
  bool out(std::uint64_t ticket) const { return ticket <= outUpTo_; }

  /// Runs `work` on the loop once every line up to `ticket` is out.
  void whenOut(std::uint64_t ticket, Work work);

 private:
  void flush();
  void settle(std::uint64_t first, const ConsoleStream::Flushed& done);
  void markOut(std::uint64_t ticket);
  void wakeOut();
  void wake() override;  // on the console's thread: queued lines are out
  void queuedOut();
  void retryWriter();

  EventLoop& loop_;
  ConsoleStream& stream_;
  // This turn's lines, back to back, and the storage of the last turn's.
  std::string bytes_, spareBytes_;
  std::vector<std::uint32_t> ends_, spareEnds_;
  bool flushDue_ = false;
  std::uint64_t lastTicket_ = 0;
  std::uint64_t outUpTo_ = 0;
  std::vector<std::pair<std::uint64_t, Work>> waiting_;
  std::vector<std::pair<std::uint64_t, Work>> waking_;  // markOut()'s, kept for its storage
  // Lines queued for the console's thread: the stream's number of the last
  // line of each batch, with the batch's last ticket; and the number the
  // stream is to tell us of, 0 while it is to tell of none.
  std::deque<std::pair<std::uint64_t, std::uint64_t>> queued_;
  std::uint64_t toldOf_ = 0;
  // While the system refuses the console's thread, how long until the next try.
  std::chrono::milliseconds retryIn_{0};
};

}  // namespace http_server
