#include "http_server/console_stream.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "http_server/loops.hpp"

#if defined(_WIN32)
#include <windows.h>

#include <cstddef>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#endif

namespace http_server {

namespace {
// How often a writer that waits for a full stream looks whether its stream
// is being closed; it only matters for streams that end before the process.
constexpr int kStopCheckMs = 200;
// How long a loop waits for another's write to a file before it queues its
// lines behind it instead: long enough for an ordinary write, far too short
// to notice.
constexpr auto kOtherWriterWait = std::chrono::microseconds(50);
// How often the console's thread looks at a loop's write to a file while
// loops write, and how long that write may take before the loop is handed
// to another thread.
constexpr std::int64_t kWatchMs = 100;
// How soon a thread that the system refused is asked for again.
constexpr std::int64_t kThreadRetryMs = 100;

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string_view lineAt(const ConsoleLines& lines, std::size_t i) {
  const std::size_t begin = i == 0 ? 0 : lines.ends[i - 1];
  return lines.bytes.substr(begin, lines.ends[i] - begin);
}
}  // namespace

#if defined(_WIN32)

// WriteFile on the stream's handle sends the bytes as they are: no carriage
// return is put before a line feed, unlike a text-mode C runtime descriptor.
// All of `bytes`, waiting while the stream is full; failures are ignored.
static void writeStandardStream(int fd, std::string_view bytes) {
  const HANDLE stream = GetStdHandle(fd == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  if (stream == nullptr || stream == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(stream, bytes.data(), chunk, &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

// Windows has no write that gives up instead of waiting, neither on a console
// whose output is paused nor on a pipe, so every line goes through the
// console's thread, which may wait.
struct ConsoleStream::Output {
  enum class Mode { Nonblocking, File, Queued };

  explicit Output(int fd) : fd_(fd) {}
  Mode mode() const { return Mode::Queued; }
  bool takesWholeWithoutLock(std::size_t) const { return false; }
  std::size_t writeNow(std::string_view) { return 0; }
  void writeWaiting(std::string_view bytes, const std::atomic<bool>&) { writeStandardStream(fd_, bytes); }

  int fd_;
};

#else

// How a line is written without waiting depends on what the stream is. The
// stream's own open file is shared with the shell or whoever started us, so
// it is never switched to non-blocking: that would change it for them too.
//   - pipe or terminal: a second, private open file of the same pipe or
//     terminal, non-blocking, through /proc/self/fd;
//   - socket (the system journal): send with MSG_DONTWAIT;
//   - regular file or block device: a plain write, which waits for no
//     reader, though it may not come back while the file system is frozen;
//   - a closed stream: a plain write, which fails at once, and is ignored;
//   - anything else, or no /proc: every line goes to the console's thread.
struct ConsoleStream::Output {
  enum class Mode { Nonblocking, File, Queued };

  explicit Output(int fd) : fd_(fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      wholeUpTo_ = SIZE_MAX;
    } else if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
      mode_ = Mode::File;
    } else if (S_ISSOCK(st.st_mode)) {
      socket_ = true;
    } else {
      const std::string path = "/proc/self/fd/" + std::to_string(fd);
      own_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (own_ < 0) mode_ = Mode::Queued;
      else if (S_ISFIFO(st.st_mode)) wholeUpTo_ = PIPE_BUF;
      else if (S_ISCHR(st.st_mode) && !::isatty(fd)) wholeUpTo_ = SIZE_MAX;
    }
  }
  ~Output() {
    if (own_ >= 0) ::close(own_);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  Mode mode() const { return mode_; }

  // Whether the system itself writes `size` bytes whole, or not at all, even
  // beside other writers of the stream: a pipe up to PIPE_BUF bytes, whose
  // own lock orders the writes; a device that is no terminal (/dev/null).
  // Such a line needs no lock of ours. A terminal may take part of a line
  // and the rest later, so its lines keep to the lock.
  bool takesWholeWithoutLock(std::size_t size) const { return size <= wholeUpTo_; }

  // How many bytes of `bytes` the stream took at once: all of them, a part,
  // or none when it would have to wait. A stream that failed for good takes
  // everything, since no retry would help. A file takes all, waiting as
  // long as its file system makes it.
  std::size_t writeNow(std::string_view bytes) {
    if (mode_ == Mode::Queued) return 0;
    std::size_t taken = 0;
    while (taken < bytes.size()) {
      const ssize_t n = tryWrite(bytes.substr(taken));
      if (n > 0) {
        taken += static_cast<std::size_t>(n);
        if (mode_ != Mode::File) return taken;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return taken;
      } else {
        return bytes.size();
      }
    }
    return taken;
  }

  // All of `bytes`, waiting for the stream as long as it takes (or until
  // `stop`), on the console's thread. A stream that the parent left
  // non-blocking (queued mode) answers EAGAIN when full, and is waited for
  // like the private one.
  void writeWaiting(std::string_view bytes, const std::atomic<bool>& stop) {
    while (!bytes.empty() && !stop) {
      const ssize_t n = tryWrite(bytes);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd wait{own_ >= 0 ? own_ : fd_, POLLOUT, 0};
        ::poll(&wait, 1, kStopCheckMs);
      } else if (n == 0 || errno != EINTR) {
        return;  // closed or broken for good: nothing more will go out
      }
    }
  }

 private:
  ssize_t tryWrite(std::string_view bytes) {
    if (own_ >= 0) return ::write(own_, bytes.data(), bytes.size());
    if (socket_) return ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return ::write(fd_, bytes.data(), bytes.size());
  }

  int fd_;
  int own_ = -1;
  bool socket_ = false;
  Mode mode_ = Mode::Nonblocking;
  std::size_t wholeUpTo_ = 0;
};

#endif

ConsoleStream::ConsoleStream(int fd) : out_(std::make_unique<Output>(fd)) {}

ConsoleStream::~ConsoleStream() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    stopWrites_ = true;  // a writer waiting for a full stream sees it within kStopCheckMs
  }
  news_.notify_one();
  if (writer_.joinable()) writer_.join();
}

// A loop that finds another writing to the file waits for it only as long
// as an ordinary write takes, and otherwise queues its lines.
bool ConsoleStream::lockFileBriefly() {
  if (fileLock_.try_lock()) return true;
  const auto until = std::chrono::steady_clock::now() + kOtherWriterWait;
  do {
    for (int i = 0; i < 64; ++i) {
      if (fileLock_.try_lock()) return true;
    }
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

bool ConsoleStream::writesAtTurnEnd() const { return out_->mode() == Output::Mode::File; }

ConsoleStream::Flushed ConsoleStream::writeLines(ConsoleLines lines, EventLoop& loop) {
  using Mode = Output::Mode;
  if (out_->mode() == Mode::File) return writeToFile(lines, loop);
  if (out_->mode() == Mode::Queued) {
    Flushed done;
    done.lastQueued = queue(lines, 0, 0);
    return done;
  }
  return writeAtOnce(lines);
}

// A stream that never waits takes each line now, unless a line before it is
// still queued; the first line it does not take whole is queued, with the
// rest behind it.
ConsoleStream::Flushed ConsoleStream::writeAtOnce(ConsoleLines lines) {
  Flushed done;
  for (std::size_t i = 0; i < lines.ends.size(); ++i) {
    const std::string_view line = lineAt(lines, i);
    // Lines from several loops at once would otherwise take turns on the
    // lock for nothing, where the system already keeps each line whole. A
    // line still waiting in the queue sends every later one through the
    // lock, behind it.
    std::size_t taken = 0;
    if (waiting_.load(std::memory_order_acquire) == 0 && out_->takesWholeWithoutLock(line.size())) {
      taken = out_->writeNow(line);
      if (taken == line.size()) {
        ++done.written;
        continue;
      }
    }
    std::unique_lock<std::mutex> hold(lock_);
    // A line may go straight out only when none is waiting before it.
    if (taken == 0 && queue_.empty()) {
      taken = out_->writeNow(line);
      if (taken == line.size()) {
        ++done.written;
        continue;
      }
    }
    done.lastQueued = queueLocked(lines, i, taken);
    hold.unlock();
    news_.notify_one();
    return done;
  }
  return done;
}

// A loop writes to a file itself, one write at a time with the console's
// thread and the other loops, under the guard that the console's thread
// watches (watch()). A loop that finds another writer at it, or lines queued
// before its own, queues its own behind them.
ConsoleStream::Flushed ConsoleStream::writeToFile(ConsoleLines lines, EventLoop& loop) {
  Flushed done;
  if (waiting_.load(std::memory_order_acquire) != 0 || !lockFileBriefly()) {
    done.lastQueued = queue(lines, 0, 0);
    return done;
  }
  // Held now, the lock keeps the console's thread from writing, which takes
  // a line off the queue only once it is out: an empty queue is empty of
  // lines that were queued before these.
  if (waiting_.load(std::memory_order_acquire) != 0) {
    fileLock_.unlock();
    done.lastQueued = queue(lines, 0, 0);
    return done;
  }
  // The console's thread watches the write. Where the system refuses it,
  // the loop writes all the same, unwatched, rather than hold every answer
  // back for a file that nearly always takes its lines at once.
  if (!writerStarted_.load(std::memory_order_acquire)) writerRunning();
  const std::uint64_t writing = ((guard_.load(std::memory_order_relaxed) >> 2) + 1) << 2 | kWriting;
  guardLoop_.store(&loop, std::memory_order_relaxed);
  guardSince_.store(nowMs(), std::memory_order_relaxed);
  guard_.store(writing, std::memory_order_seq_cst);
  if (watcherAsleep_.load(std::memory_order_seq_cst)) {
    const std::lock_guard<std::mutex> hold(lock_);
    news_.notify_one();
  }
  for (std::size_t i = 0; i < lines.ends.size(); ++i) out_->writeNow(lineAt(lines, i));
  std::uint64_t expected = writing;
  const std::uint64_t idle = (writing & ~std::uint64_t{3}) | kIdle;
  done.handedOver = !guard_.compare_exchange_strong(expected, idle, std::memory_order_acq_rel);
  if (done.handedOver) guard_.store(idle, std::memory_order_release);
  fileLock_.unlock();
  if (fileWanted_.load(std::memory_order_seq_cst)) {
    const std::lock_guard<std::mutex> hold(lock_);
    news_.notify_one();
  }
  done.written = lines.ends.size();
  return done;
}

std::uint64_t ConsoleStream::write(std::string_view line) {
  const std::uint32_t end = static_cast<std::uint32_t>(line.size());
  const ConsoleLines one{line, {&end, 1}};
  if (out_->mode() != Output::Mode::Nonblocking) return queue(one, 0, 0);
  return writeAtOnce(one).lastQueued;
}

std::uint64_t ConsoleStream::queue(ConsoleLines lines, std::size_t from, std::size_t firstTaken) {
  std::unique_lock<std::mutex> hold(lock_);
  const std::uint64_t number = queueLocked(lines, from, firstTaken);
  hold.unlock();
  news_.notify_one();
  return number;
}

// Queues lines `from` on, the first without its `firstTaken` bytes that went
// out already, and returns the number of the last.
std::uint64_t ConsoleStream::queueLocked(ConsoleLines lines, std::size_t from, std::size_t firstTaken) {
  for (std::size_t i = from; i < lines.ends.size(); ++i) {
    queue_.emplace_back(lineAt(lines, i).substr(i == from ? firstTaken : 0));
    ++lastQueued_;
  }
  waiting_.store(queue_.size(), std::memory_order_release);
  startWriterLocked();
  return lastQueued_;
}

void ConsoleStream::whenWritten(std::uint64_t number, ConsoleWaiter& waiter) {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (lastWritten_ < number) {
      waiters_.emplace_back(number, &waiter);
      return;
    }
  }
  waiter.wake();
}

bool ConsoleStream::writerRunning() {
  const std::lock_guard<std::mutex> hold(lock_);
  return startWriterLocked();
}

// The console's thread, unless it runs already or the system refused it a
// moment ago.
bool ConsoleStream::startWriterLocked() {
  if (writer_.joinable()) return true;
  const std::int64_t now = nowMs();
  if (writerRefusedAt_ != 0 && now - writerRefusedAt_ < kThreadRetryMs) return false;
  try {
    writer_ = std::thread([this] { writerMain(); });
    writerStarted_.store(true, std::memory_order_release);
    return true;
  } catch (const std::system_error&) {
    writerRefusedAt_ = now == 0 ? 1 : now;
    return false;
  }
}

// The console's thread: writes the queued lines in order, each as soon as
// the stream takes it, and wakes whoever waits for them. A line leaves the
// queue only once written, so that a line written meanwhile by another
// thread sees the queue busy and takes its place behind. For a file, it
// also watches the loops' own writes, while they come.
void ConsoleStream::writerMain() {
  const bool file = out_->mode() == Output::Mode::File;
  std::unique_lock<std::mutex> hold(lock_);
  std::vector<ConsoleWaiter*> ready;
  std::uint64_t lastLook = ~std::uint64_t{0};
  while (!stopping_) {
    if (!queue_.empty()) {
      writeQueuedLine(hold, queue_.front());
      queue_.pop_front();
      waiting_.store(queue_.size(), std::memory_order_release);
      ++lastWritten_;
      for (auto& entry : waiters_) {
        if (entry.first <= lastWritten_) {
          ready.push_back(entry.second);
          entry.second = nullptr;
        }
      }
      std::erase_if(waiters_, [](const auto& entry) { return entry.second == nullptr; });
      if (ready.empty()) continue;
      hold.unlock();
      for (ConsoleWaiter* waiter : ready) waiter->wake();
      ready.clear();
      hold.lock();
      continue;
    }
    if (!file) {
      news_.wait(hold);
      continue;
    }
    // A file: no loop has written since the last look, so the thread sleeps
    // until one starts to; while they write, it looks every kWatchMs.
    const std::uint64_t guard = guard_.load(std::memory_order_seq_cst);
    if ((guard & 3) != kWriting && guard == lastLook) {
      watcherAsleep_.store(true, std::memory_order_seq_cst);
      if (guard_.load(std::memory_order_seq_cst) == guard) news_.wait(hold);
      watcherAsleep_.store(false, std::memory_order_relaxed);
      continue;
    }
    lastLook = guard;
    news_.wait_for(hold, std::chrono::milliseconds(kWatchMs));
    hold.unlock();
    watch();
    hold.lock();
  }
}

// Writes one queued line, the lock released meanwhile; to a file, only
// while no loop writes to it, watching the loop that does.
void ConsoleStream::writeQueuedLine(std::unique_lock<std::mutex>& hold, const std::string& line) {
  hold.unlock();
  if (out_->mode() == Output::Mode::File) {
    // A loop writing to the file holds it: the thread waits for it to let
    // go, which it says, and watches it meanwhile.
    hold.lock();
    fileWanted_.store(true, std::memory_order_seq_cst);
    while (!fileLock_.try_lock()) {
      if (stopWrites_) {
        fileWanted_.store(false, std::memory_order_relaxed);
        return;
      }
      news_.wait_for(hold, std::chrono::milliseconds(kWatchMs));
      hold.unlock();
      watch();
      hold.lock();
    }
    fileWanted_.store(false, std::memory_order_relaxed);
    hold.unlock();
    out_->writeWaiting(line, stopWrites_);
    fileLock_.unlock();
  } else {
    out_->writeWaiting(line, stopWrites_);
  }
  hold.lock();
}

// A loop whose write to a file has not come back for kWatchMs is stuck, as
// far as anybody can tell: another thread takes the loop over, if the
// write is still under way once that thread exists. The guard tells one
// write from the next by its count.
void ConsoleStream::watch() {
  const std::uint64_t guard = guard_.load(std::memory_order_acquire);
  if ((guard & 3) != kWriting || nowMs() - guardSince_.load(std::memory_order_relaxed) < kWatchMs) return;
  EventLoop* const loop = guardLoop_.load(std::memory_order_relaxed);
  Loops* const loops = servingLoops();
  if (loop == nullptr || loops == nullptr) return;
  loops->takeOver(*loop, [this, guard] {
    std::uint64_t expected = guard;
    return guard_.compare_exchange_strong(expected, (guard & ~std::uint64_t{3}) | kHandedOver,
                                          std::memory_order_acq_rel);
  });
}

void ConsoleStream::writeAndWait(std::string_view line) {
  const std::uint64_t number = write(line);
  if (number == 0) return;
  if (!writerRunning()) {
    // No thread to write it: this one does, and every line before it.
    std::unique_lock<std::mutex> hold(lock_);
    while (!queue_.empty() && lastWritten_ < number) {
      writeQueuedLine(hold, queue_.front());
      queue_.pop_front();
      waiting_.store(queue_.size(), std::memory_order_release);
      ++lastWritten_;
    }
    return;
  }
  // The waiter lives here; the console's thread does not touch it once
  // wake() has returned, and wake() lets go of the lock last.
  struct Out final : ConsoleWaiter {
    std::mutex lock;
    std::condition_variable told;
    bool out = false;
    void wake() override {
      const std::lock_guard<std::mutex> hold(lock);
      out = true;
      told.notify_one();
    }
  } waiter;
  whenWritten(number, waiter);
  std::unique_lock<std::mutex> hold(waiter.lock);
  waiter.told.wait(hold, [&] { return waiter.out; });
}

// Both are never destroyed: connections and the accept loop may write until
// the process ends.
ConsoleStream& consoleStream() {
  static ConsoleStream* const stream = new ConsoleStream(1);
  return *stream;
}

ConsoleStream& logStream() {
  static ConsoleStream* const stream = new ConsoleStream(2);
  return *stream;
}

}  // namespace http_server
