// The console's machinery: a stream written line by line that never makes
// its caller wait, the hand-over of queued lines to the console's own
// thread, and the waits of the answers behind them; for standard output and
// for the log on standard error.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "http_server/console.hpp"

namespace http_server {

/// The number of the last line that consoleWrite queued on this thread since
/// the previous call, or 0 when every line went out at once. The connection
/// asks after each handler: a non-zero number is a line its answer must not
/// overtake.
std::uint64_t takePendingConsoleLine();

/// Runs once a queued line has gone out.
class ConsoleWaiter {
 public:
  virtual ~ConsoleWaiter() = default;
  /// Called on the console's own thread, or on the caller's when the line
  /// had already gone out; must not block.
  virtual void wake() = 0;
};

/// One output stream written line by line without ever blocking the caller.
class ConsoleStream {
 public:
  /// `fd` is the stream's descriptor (1 for standard output; on Windows the
  /// standard handle of that number).
  explicit ConsoleStream(int fd);
  ~ConsoleStream();
  ConsoleStream(const ConsoleStream&) = delete;
  ConsoleStream& operator=(const ConsoleStream&) = delete;

  /// Writes `line` now when the stream takes it whole without waiting, and
  /// returns 0. Otherwise queues it (or the rest a short write left) behind
  /// every line queued before, for the console's thread to write, and
  /// returns the line's number, counting from 1. Lines queued or written
  /// later never overtake it.
  std::uint64_t write(std::string_view line);

  /// Writes `line` as write() does, then waits on the calling thread until
  /// it is out. For a last line before the process ends; never on a loop.
  void writeAndWait(std::string_view line);

  /// Wakes `waiter` once line `number` has been written (or has failed for
  /// good, a closed or broken stream): at once when it already has.
  void whenWritten(std::uint64_t number, std::unique_ptr<ConsoleWaiter> waiter);

 private:
  struct Output;  // the platform's handle on the stream
  void drain();

  std::unique_ptr<Output> out_;
  std::mutex lock_;  // the stream's write lock: taken for one non-blocking write at most
  std::condition_variable queued_;
  std::deque<std::string> queue_;
  std::atomic<std::size_t> waiting_{0};  // queue_.size(), for a look without the lock
  std::uint64_t lastQueued_ = 0;
  std::uint64_t lastWritten_ = 0;
  std::vector<std::pair<std::uint64_t, std::unique_ptr<ConsoleWaiter>>> waiters_;
  std::atomic<bool> stopping_{false};  // only ever set by the destructor
  std::thread writer_;  // started with the first queued line
};

/// Standard output's ConsoleStream, made on first use and kept for the life
/// of the process.
ConsoleStream& consoleStream();

/// Standard error's, for the log.
ConsoleStream& logStream();

}  // namespace http_server
