// One standard stream written line by line: standard output for the console
// lines, standard error for the log. Each line goes out in one plain write
// of its own, whole and in order, on every kind of stream.
//
// Lines come in batches, a loop's lines of one turn each. Whoever holds the
// stream's pen writes; a batch handed over while the pen is free and nothing
// waits is written at once by the thread that hands it over, and one that
// finds the pen taken queues behind, for the pen holder, who writes every
// batch queued before it lets the pen go and tells each batch's owner when
// its lines are out. Only the pen holder writes, outside the stream's lock,
// so lines never mix, however the stream takes them. A device that discards
// what it is given (/dev/null) needs no pen: each loop writes its own lines.
//
// A write may block (a full pipe, a paused terminal, a frozen file system).
// A loop's thread says so around each one (BlockingCalls); when the call
// lasts, the loop is retaken and given to another thread, and the thread in
// the call, once it returns, keeps the pen and writes what is queued before
// it leaves. Where no loop may block (no thread could take one over), the
// pen holder writes only while the stream has room, and the loops whose
// lines wait try again later (retry()).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

#include "http_server/response.hpp"

namespace http_server {

/// The side of a thread's loop that a writer needs, and nothing else of it:
/// a call that may block is announced before and after. An event loop
/// answers for its thread.
class BlockingCalls {
 public:
  /// Before a call that may block: true when it may, and the call is
  /// watched; false when nothing would retake the loop (no monitor), and
  /// the caller must not block.
  virtual bool enterBlocking() noexcept = 0;
  /// After it: true when the calling thread still runs its loop; false when
  /// the loop was retaken meanwhile, and the thread must touch nothing of
  /// it again but post().
  virtual bool exitBlocking() noexcept = 0;

 protected:
  ~BlockingCalls() = default;
};

class LineStream {
 public:
  class Owner;

  /// Lines handed over together. Its owner keeps it, lines included, alive
  /// and unchanged from its hand-over until it is told of it (Owner).
  struct Batch {
    ConsoleLines lines;
    Owner* owner = nullptr;
    // The stream's, while it holds the batch.
    std::size_t out = 0;  // lines written so far
    Batch* next = nullptr;
  };

  /// Told that a batch that was queued, or whose writer lost its loop, is
  /// out (or failed for good: a closed stream). Called on the pen holder's
  /// thread, which touches the batch no more; must not block.
  class Owner {
   public:
    virtual void written(Batch& batch) = 0;

   protected:
    ~Owner() = default;
  };

  /// `fd` is the stream's number (1 for standard output; on Windows the
  /// standard handle of that number).
  explicit LineStream(int fd);
  ~LineStream();
  LineStream(const LineStream&) = delete;
  LineStream& operator=(const LineStream&) = delete;

  /// What became of a batch at its hand-over.
  enum class Handed {
    Written,  // out now; its owner is not told
    Queued,   // behind other lines; its owner is told once it is out
    Lost,     // the calling thread lost its loop while it wrote: it must
              // touch nothing of the loop; the owner is told as for Queued
  };

  /// Hands `batch` over from a loop's turn end, after every batch handed
  /// over before it. `calls` is that loop's: a write that may block is
  /// announced to it.
  Handed handOver(Batch& batch, BlockingCalls& calls);

  /// Queues `batch` behind every batch handed over before it, and writes
  /// nothing: the pen holder writes it, or the next retry(). For lines whose
  /// order is settled under a lock of the caller's, which a write must not
  /// be made under. Its owner is told once it is out.
  void enqueue(Batch& batch);

  /// From a loop's turn end: takes the pen if it is free and lines wait,
  /// and writes what the stream takes (all of it, where the loop may block).
  void retry(BlockingCalls& calls);

  /// Whether lines handed over now would wait behind others: the pen is
  /// taken, or lines wait for room. A look without the lock, for holding
  /// back requests whose answers could not leave at once.
  bool busy() const { return busy_.load(std::memory_order_relaxed); }

  /// From a thread that runs no loop: writes `line` after every line before
  /// it, and returns once it is out. For a last line before the process ends.
  void writeAndWait(std::string_view line);

 private:
  struct Output;  // the platform's handle on the stream
  void append(Batch& batch);  // with lock_ held
  Handed drain(Batch* own, BlockingCalls* calls);
  bool takePen();  // with lock_ held: false when it is taken
  void letPenGo(std::unique_lock<std::mutex>& hold);

  std::unique_ptr<Output> out_;
  std::mutex lock_;
  std::condition_variable penNews_;  // for writeAndWait: the pen is free, or its line is out
  Batch* first_ = nullptr;  // guarded by lock_: the queue, in order
  Batch* last_ = nullptr;   // guarded by lock_
  bool penHeld_ = false;    // guarded by lock_
  unsigned penWaiters_ = 0; // guarded by lock_
  std::atomic<bool> busy_{false};  // penHeld_ or a queue, for a look without the lock
};

/// Standard output's LineStream, made by the first call (serving makes both
/// streams before it accepts anything) and kept for the life of the process.
LineStream& consoleStream();

/// Standard error's, for the log.
LineStream& logStream();

}  // namespace http_server
