// The event loops that run the connections: one per CPU the process may use,
// each an io_context with the state its connections share. The thread that
// starts serving runs the first loop itself, which also accepts; every other
// loop gets a thread of its own once serving starts, for the life of the
// process.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "http_server/loop_state.hpp"

namespace http_server {

class EventLoops {
 public:
  struct Loop {
    Loop();
    asio::io_context context;
    LoopState state;
  };

  /// Makes `count` loops, at least one.
  explicit EventLoops(unsigned count);
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  /// Starts a thread for each loop but the first. From then on the loops
  /// must live as long as the process: their threads never stop.
  void start();

  /// Starts a thread for the first loop too, where the starting thread
  /// does not run it.
  void startFirst();

  /// The loop that the starting thread runs.
  Loop& first() { return *loops_.front(); }
  /// The loop that takes the next connection, each in turn.
  Loop& next() { return *loops_[next_++ % loops_.size()]; }

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::size_t next_ = 0;
};

}  // namespace http_server
