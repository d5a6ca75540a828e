#include "http_server/line_stream.hpp"

#include <algorithm>
#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#endif

namespace http_server {

namespace {
std::string_view lineAt(const ConsoleLines& lines, std::size_t i) {
  const std::size_t begin = i == 0 ? 0 : lines.ends[i - 1];
  return lines.bytes.substr(begin, lines.ends[i] - begin);
}
}  // namespace

#if defined(_WIN32)

// WriteFile on the stream's handle sends the bytes as they are: no carriage
// return is put before a line feed, unlike a text-mode C runtime descriptor.
// A console, a pipe and a file alike take a whole line in one call, waiting
// while the console's output is paused or the pipe is full. Windows has no
// write that gives up instead, so where nothing may wait a line is written
// all the same.
struct LineStream::Output {
  explicit Output(int fd) : fd_(fd) {}

  void writeWhole(std::string_view bytes) {
    const HANDLE stream = GetStdHandle(fd_ == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    if (stream == nullptr || stream == INVALID_HANDLE_VALUE) return;
    while (!bytes.empty()) {
      const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
      DWORD written = 0;
      if (!WriteFile(stream, bytes.data(), chunk, &written, nullptr) || written == 0) return;
      bytes.remove_prefix(written);
    }
  }
  bool writeIfRoom(std::string_view bytes) {
    writeWhole(bytes);
    return true;
  }
  bool discards() const { return false; }

  int fd_;
};

#else

// The stream's own open file is shared with whoever started us, and left as
// they made it: a pipe takes a line of up to PIPE_BUF bytes in one piece,
// and a terminal or a file takes a whole write before it returns, so one
// write is one line. A write comes back short only from a stream that the
// parent made non-blocking, and the rest then follows once it has room.
//
// Where nothing may wait, a line is written only when the stream has room
// for it: to a pipe through a second, private open file of the same pipe
// that is non-blocking (a pipe writes a line whole or not at all), to a
// socket with a send that does not wait, to a terminal once it is ready.
// A file is always written: nothing can tell beforehand that its file
// system is frozen.
struct LineStream::Output {
  explicit Output(int fd) : fd_(fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
      kind_ = Kind::File;
    } else if (S_ISCHR(st.st_mode) && !::isatty(fd)) {
      discards_ = true;  // /dev/null and its kind
    } else if (S_ISSOCK(st.st_mode)) {
      kind_ = Kind::Socket;
    } else if (S_ISFIFO(st.st_mode)) {
      const std::string path = "/proc/self/fd/" + std::to_string(fd);
      own_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (own_ >= 0) kind_ = Kind::Pipe;
    }
  }
  ~Output() {
    if (own_ >= 0) ::close(own_);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // All of `bytes`, waiting for as long as the stream makes it. A stream
  // that failed for good (closed, its reader gone) takes nothing more, and
  // the line counts as out: no retry would help.
  void writeWhole(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd wait{fd_, POLLOUT, 0};
        ::poll(&wait, 1, -1);
      } else if (n == 0 || errno != EINTR) {
        return;
      }
    }
  }

  // Writes `bytes` only if the stream has room for them now: false, with
  // nothing written, when it has not.
  bool writeIfRoom(std::string_view bytes) {
    ssize_t n = -1;
    switch (kind_) {
      case Kind::File:
        writeWhole(bytes);
        return true;
      case Kind::Pipe:
        do n = ::write(own_, bytes.data(), bytes.size());
        while (n < 0 && errno == EINTR);
        break;
      case Kind::Socket:
        do n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        break;
      case Kind::Other: {
        pollfd look{fd_, POLLOUT, 0};
        if (::poll(&look, 1, 0) == 0) return false;
        writeWhole(bytes);
        return true;
      }
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n > 0 && static_cast<std::size_t>(n) < bytes.size()) writeWhole(bytes.substr(static_cast<std::size_t>(n)));
    return true;
  }

  // A device that is no terminal (/dev/null) takes every write whole at
  // once, beside any other writer, and keeps nothing that has an order.
  bool discards() const { return discards_; }

 private:
  enum class Kind { File, Pipe, Socket, Other };
  int fd_;
  int own_ = -1;
  Kind kind_ = Kind::Other;
  bool discards_ = false;
};

#endif

LineStream::LineStream(int fd) : out_(std::make_unique<Output>(fd)) {}

LineStream::~LineStream() = default;

LineStream::Handed LineStream::handOver(Batch& batch, BlockingCalls& calls) {
  batch.out = 0;
  batch.next = nullptr;
  // Lines that nobody reads cannot mix and have no order to keep: each loop
  // writes its own, and none waits for another's pen.
  if (out_->discards()) {
    const bool watched = calls.enterBlocking();
    for (; batch.out < batch.lines.ends.size(); ++batch.out) out_->writeWhole(lineAt(batch.lines, batch.out));
    if (!watched || calls.exitBlocking()) return Handed::Written;
    batch.owner->written(batch);
    return Handed::Lost;
  }
  {
    const std::lock_guard<std::mutex> hold(lock_);
    append(batch);
    if (!takePen()) return Handed::Queued;
  }
  return drain(&batch, &calls);
}

void LineStream::append(Batch& batch) {
  if (last_ != nullptr) last_->next = &batch;
  else first_ = &batch;
  last_ = &batch;
}

void LineStream::enqueue(Batch& batch) {
  batch.out = 0;
  batch.next = nullptr;
  const std::lock_guard<std::mutex> hold(lock_);
  append(batch);
  busy_.store(true, std::memory_order_relaxed);
}

void LineStream::retry(BlockingCalls& calls) {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (first_ == nullptr || !takePen()) return;
  }
  drain(nullptr, &calls);
}

bool LineStream::takePen() {
  if (penHeld_) return false;
  penHeld_ = true;
  busy_.store(true, std::memory_order_relaxed);
  return true;
}

// The pen holder's work: the queue from its front, one write per line,
// until it is empty. `own` is the batch that the caller handed over, if any;
// `calls` the caller's loop, or null on a thread that runs none and may
// wait. A thread that lost its loop in a write writes on, as one that may
// wait; where no loop may block, the pen goes once the stream has no room,
// with the queue left for the loops' retries. Returns what became of `own`.
LineStream::Handed LineStream::drain(Batch* own, BlockingCalls* calls) {
  Handed fate = Handed::Queued;
  bool lost = false;
  std::unique_lock<std::mutex> hold(lock_);
  while (first_ != nullptr) {
    Batch& batch = *first_;
    hold.unlock();
    // A batch's writes are one call that may block: a loop that writes a
    // batch for longer than the monitor allows is retaken, whether one
    // line or all of them took the time.
    const bool watched = !lost && calls != nullptr && calls->enterBlocking();
    const std::size_t count = batch.lines.ends.size();
    for (; batch.out < count; ++batch.out) {
      const std::string_view line = lineAt(batch.lines, batch.out);
      if (watched || lost || calls == nullptr) {
        out_->writeWhole(line);
      } else if (!out_->writeIfRoom(line)) {
        hold.lock();
        letPenGo(hold);
        return fate;
      }
    }
    if (watched && !calls->exitBlocking()) {
      lost = true;
      // The caller will touch nothing once told it lost its loop, so its
      // own batch, out already, is told of like the others.
      if (fate == Handed::Written) {
        fate = Handed::Queued;
        own->owner->written(*own);
      }
    }
    hold.lock();
    first_ = batch.next;
    if (first_ == nullptr) last_ = nullptr;
    // The caller's own batch needs no word; another's owner is told outside
    // the lock, and may reuse the batch from the moment it is.
    if (&batch == own && !lost) {
      fate = Handed::Written;
      continue;
    }
    hold.unlock();
    batch.owner->written(batch);
    hold.lock();
  }
  letPenGo(hold);
  return lost ? Handed::Lost : fate;
}

// Lines left in the queue (where no loop may block and the stream has no
// room) keep the stream busy: they wait for a retry.
void LineStream::letPenGo(std::unique_lock<std::mutex>& hold) {
  penHeld_ = false;
  busy_.store(first_ != nullptr, std::memory_order_relaxed);
  if (penWaiters_ != 0) penNews_.notify_all();
  hold.unlock();
}

void LineStream::writeAndWait(std::string_view line) {
  struct Waiter final : Owner {
    explicit Waiter(LineStream& stream) : stream_(stream) {}
    void written(Batch&) override {
      const std::lock_guard<std::mutex> hold(stream_.lock_);
      out = true;
      stream_.penNews_.notify_all();
    }
    LineStream& stream_;
    bool out = false;  // guarded by the stream's lock
  } waiter(*this);
  const auto end = static_cast<std::uint32_t>(line.size());
  Batch batch;
  batch.lines = {line, {&end, 1}};
  batch.owner = &waiter;
  std::unique_lock<std::mutex> hold(lock_);
  append(batch);
  ++penWaiters_;
  // Written by the pen holder, or by this thread once the pen is free.
  penNews_.wait(hold, [&] { return waiter.out || !penHeld_; });
  --penWaiters_;
  if (waiter.out) return;
  takePen();
  hold.unlock();
  drain(&batch, nullptr);
}

// Both are never destroyed: connections and the accept loop may write until
// the process ends.
LineStream& consoleStream() {
  static LineStream* const stream = new LineStream(1);
  return *stream;
}

LineStream& logStream() {
  static LineStream* const stream = new LineStream(2);
  return *stream;
}

}  // namespace http_server
