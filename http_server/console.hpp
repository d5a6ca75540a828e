// The console lines of one event loop, each in one whole write and in
// order, and the answers behind them, which leave only once their lines are
// out. The lines that handlers write during a turn of the loop go to the
// stream together, as one batch, at the turn's end (line_stream.hpp). A
// batch that the stream writes at once is out when the hand-over returns;
// one that waits behind other lines is out when the stream's pen holder
// posts word of it, and meanwhile the loop goes on serving: only the
// answers behind its lines wait. The loop has one batch in the stream at a
// time; lines written while it waits make the next batch.
//
// Tickets number the loop's lines, from 1; the stream numbers nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "http_server/event_loop.hpp"
#include "http_server/line_stream.hpp"
#include "http_server/response.hpp"

namespace http_server {

class LoopConsole final : private LineStream::Owner {
 public:
  LoopConsole(EventLoop& loop, LineStream& stream);
  LoopConsole(const LoopConsole&) = delete;
  LoopConsole& operator=(const LoopConsole&) = delete;

  /// Takes `lines` to write at the end of this turn, and returns the ticket
  /// of the last: an answer behind them leaves once out(ticket). 0 for none.
  std::uint64_t add(ConsoleLines lines);

  /// Whether every line up to `ticket` is out (always, for 0).
  bool out(std::uint64_t ticket) const { return ticket <= outUpTo_; }

  /// Whether the line of `ticket`, not out yet, goes to a stream that takes
  /// it at this turn's end, as far as the loop can tell: it is in this
  /// turn's batch, no earlier batch waits, and nobody holds the stream.
  bool leavesThisTurn(std::uint64_t ticket) const {
    return ticket > handedUpTo_ && !inStream_ && !stream_.busy();
  }

  /// Runs `work` on the loop once every line up to `ticket` is out.
  void whenOut(std::uint64_t ticket, Work work);

 private:
  // This turn's lines, back to back, and the batch the stream holds.
  struct Lines {
    std::string bytes;
    std::vector<std::uint32_t> ends;
    LineStream::Batch batch;
  };

  void flush();
  void handOver();
  void written(LineStream::Batch& batch) override;  // the pen holder's thread
  void batchOut();
  void retry();
  void wakeOut();

  EventLoop& loop_;
  LineStream& stream_;
  std::array<Lines, 2> lines_;
  std::size_t filling_ = 0;        // lines_[filling_] takes new lines
  bool flushDue_ = false;          // a flush waits for the turn's end
  bool inStream_ = false;          // lines_[filling_ ^ 1] is in the stream
  std::uint64_t lastTicket_ = 0;
  std::uint64_t handedUpTo_ = 0;   // the last ticket handed to the stream
  std::uint64_t outUpTo_ = 0;
  Posted batchOutNode_;            // word of the batch in the stream, posted to the loop
  std::vector<std::pair<std::uint64_t, Work>> waiting_;
  std::vector<std::pair<std::uint64_t, Work>> waking_;  // wakeOut()'s, kept for its storage
  // Where no loop may block: how long until a waiting batch is tried again.
  std::chrono::milliseconds retryIn_{0};
};

}  // namespace http_server
