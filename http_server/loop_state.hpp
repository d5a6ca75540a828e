// What the connections of one event loop share, made with the loop and
// handed to each connection on it. Only the loop's own thread touches it, and
// a connection uses the scratch parts only between two waits: whatever it
// keeps across a wait lives in the connection, or in an object it took from
// here and holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "http_server/buffer_pool.hpp"
#include "http_server/exchange.hpp"
#include "http_server/request.hpp"
#include "http_server/request_reader.hpp"
#include "http_server/response.hpp"
#include "http_server/socket_watch.hpp"

namespace http_server {

/// What a connection holds while it is busy, from the first bytes of a
/// request until it waits idle again: its read buffer, the request being
/// read, the exchange answering it, and answers the socket has not taken
/// yet. Recycled on the loop, so that an idle connection holds none of it.
struct BusyConnection {
  explicit BusyConnection(Recycler<ReadBlock>& blocks) : in(blocks) {}

  Buffer in;
  RequestReader reader;
  Response response;
  std::optional<Exchange> exchange;  // from the parsed head to the finished answer
  std::size_t headLength = 0;        // the head's bytes at the front of the buffer
  std::uint64_t budget = 0;          // payload bytes of its body to read off at most
  std::uint64_t consoleLine = 0;     // a queued console line the answer must follow
  bool readFailed = false;           // the body could not be read off
  std::string unsent;                // answers the socket did not take at once
};

struct LoopState {
#if defined(__linux__)
  LoopState(asio::io_context& loop, SocketWatch::Ready news) : context(loop), watch(loop, news) {}
#else
  explicit LoopState(asio::io_context& loop) : context(loop) {}
#endif

  /// The loop itself, for the waits that go through it.
  asio::io_context& context;
#if defined(__linux__)
  /// Where the loop's connections wait for their sockets.
  SocketWatch watch;
  /// Held for work of ours queued on the loop (a handler, a timer, a
  /// coroutine's wait), which the watch must not keep waiting.
  using Hold = SocketWatch::Hold;
  Hold hold() { return watch.hold(); }
  /// After handing the loop a handler from another thread, or a stop.
  void nudge() { watch.nudge(); }
#else
  struct Hold {};
  Hold hold() { return {}; }
  void nudge() {}
#endif
  /// Answers of the connection being served, built here and sent together
  /// before the connection next waits for anything.
  std::string answers;
  /// The header list of the request being parsed and routed.
  std::vector<Header> headers;
  /// Read blocks and busy connections' state (with the block its buffer
  /// holds), recycled.
  Recycler<ReadBlock> readBlocks{16};
  Recycler<BusyConnection> busy{16};
};

}  // namespace http_server
