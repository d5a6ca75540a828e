// One output stream written line by line, each line in one whole write, in
// the order the lines were written, without ever making an event loop wait:
// standard output for the console lines, standard error for the log.
//
// A line goes out at once where the stream takes it without waiting: a pipe
// or a terminal through a non-blocking open file of our own, a socket (the
// system journal) with a send that does not wait. A line that such a stream
// cannot take now is queued and written by the console's own thread as soon
// as the stream takes it; whoever waits for it is woken then.
//
// A regular file takes a line at once, except when it does not come back at
// all for a while (a frozen file system, a hung network mount), which no
// flag can prevent. A loop writes its lines to a file itself, at the end of
// its turn, watched: when a write has not come back after a while, the
// console's thread has another thread take the loop over, and the stuck
// thread finishes its lines and ends (Loops::takeOver). Lines that come
// meanwhile queue behind it.
//
// The console's thread is started the first time it is needed. Should the
// system refuse it (a limit on threads), the queued lines wait, nothing
// else does, and it is tried again later (writerRunning()).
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

#include "http_server/response.hpp"

namespace http_server {

class EventLoop;

/// Told once a queued line is out. Called on the console's own thread, or on
/// the caller's when the line had already gone out; must not block, and the
/// stream does not touch the waiter after the call.
class ConsoleWaiter {
 public:
  virtual void wake() = 0;

 protected:
  ~ConsoleWaiter() = default;
};

class ConsoleStream {
 public:
  /// `fd` is the stream's descriptor (1 for standard output; on Windows the
  /// standard handle of that number).
  explicit ConsoleStream(int fd);
  ~ConsoleStream();
  ConsoleStream(const ConsoleStream&) = delete;
  ConsoleStream& operator=(const ConsoleStream&) = delete;

  /// What became of a batch of lines.
  struct Flushed {
    /// The batch's first `written` lines are out.
    std::size_t written = 0;
    /// The number of the batch's last line, queued with the lines after the
    /// written ones for the console's thread; 0 when none was queued.
    std::uint64_t lastQueued = 0;
    /// The loop was taken over while this thread wrote to a file: this
    /// thread no longer runs it, and may only post work to it.
    bool handedOver = false;
  };

  /// Writes `lines`, one write each, in order and after every line before
  /// them: those the stream takes now go out now, the rest are queued. For
  /// a file, runs at the end of a turn of `loop`, the loop whose connections
  /// wrote them, which a write that does not come back is handed over from.
  Flushed writeLines(ConsoleLines lines, EventLoop& loop);

  /// Whether lines go out only at the end of a loop's turn, through
  /// writeLines(): a file's writes may not come back for a while.
  bool writesAtTurnEnd() const;

  /// Writes one line after every line before it, at once when the stream
  /// takes it whole without waiting (never to a file: that could wait), and
  /// returns 0; otherwise queues it and returns its number, from 1.
  std::uint64_t write(std::string_view line);

  /// Writes `line` as write() does, then waits on the calling thread until
  /// it is out. For a last line before the process ends; never on a loop.
  void writeAndWait(std::string_view line);

  /// Wakes `waiter` once line `number` has been written (or has failed for
  /// good, a closed or broken stream): at once when it already has.
  void whenWritten(std::uint64_t number, ConsoleWaiter& waiter);

  /// Whether the console's thread runs, starting it when it does not (and
  /// there is a line for it, or a file to watch); false when the system
  /// refuses a thread. Queued lines wait until it runs.
  bool writerRunning();

 private:
  struct Output;  // the platform's handle on the stream
  enum Guard : std::uint64_t { kIdle = 0, kWriting = 1, kHandedOver = 2 };

  Flushed writeAtOnce(ConsoleLines lines);
  Flushed writeToFile(ConsoleLines lines, EventLoop& loop);
  bool lockFileBriefly();
  std::uint64_t queue(ConsoleLines lines, std::size_t from, std::size_t firstTaken);
  std::uint64_t queueLocked(ConsoleLines lines, std::size_t from, std::size_t firstTaken);
  bool startWriterLocked();
  void writerMain();
  void writeQueuedLine(std::unique_lock<std::mutex>& hold, const std::string& line);
  void watch();

  std::unique_ptr<Output> out_;
  std::mutex lock_;  // the queue, the waiters and the writer's start
  std::condition_variable news_;
  std::deque<std::string> queue_;
  std::atomic<std::size_t> waiting_{0};  // queue_.size(), for a look without the lock
  std::uint64_t lastQueued_ = 0;
  std::uint64_t lastWritten_ = 0;
  std::vector<std::pair<std::uint64_t, ConsoleWaiter*>> waiters_;
  bool stopping_ = false;  // only ever set by the destructor
  std::atomic<bool> stopWrites_{false};
  std::thread writer_;
  std::atomic<bool> writerStarted_{false};
  std::int64_t writerRefusedAt_ = 0;  // ms; when the system last refused the thread

  // Writes to a file: one at a time (the system orders them anyway), by a
  // loop or the console's thread. The guard says whether a loop is in one
  // and since when, as (flush count << 2 | Guard), so that the watcher can
  // tell one stuck write from two in a row.
  std::mutex fileLock_;
  std::atomic<bool> fileWanted_{false};  // the console's thread waits for fileLock_
  std::atomic<std::uint64_t> guard_{kIdle};
  std::atomic<std::int64_t> guardSince_{0};  // ms
  std::atomic<EventLoop*> guardLoop_{nullptr};
  std::atomic<bool> watcherAsleep_{false};
};

/// Standard output's ConsoleStream, made on first use and kept for the life
/// of the process.
ConsoleStream& consoleStream();

/// Standard error's, for the log.
ConsoleStream& logStream();

}  // namespace http_server
