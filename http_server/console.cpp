#include "http_server/console_stream.hpp"

#include <algorithm>
#include <atomic>
#include <future>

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
  explicit Output(int fd) : fd_(fd) {}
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
//   - regular file: a plain write, which never waits for a reader;
//   - anything else, or no /proc: every line goes to the console's thread.
struct ConsoleStream::Output {
  enum class Mode { Private, Socket, Plain, Queued };

  explicit Output(int fd) : fd_(fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
      mode_ = Mode::Plain;  // a closed stream fails every write, which is ignored
      wholeUpTo_ = S_ISREG(st.st_mode) ? SIZE_MAX : 0;
    } else if (S_ISSOCK(st.st_mode)) {
      mode_ = Mode::Socket;
    } else {
      const std::string path = "/proc/self/fd/" + std::to_string(fd);
      own_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      mode_ = own_ >= 0 ? Mode::Private : Mode::Queued;
      if (mode_ == Mode::Private && S_ISFIFO(st.st_mode)) wholeUpTo_ = PIPE_BUF;
      if (mode_ == Mode::Private && S_ISCHR(st.st_mode) && !::isatty(fd)) wholeUpTo_ = SIZE_MAX;
    }
  }

  // Whether the system itself writes `size` bytes whole, or not at all, even
  // beside other writers of the stream: a pipe up to PIPE_BUF bytes, whose
  // own lock orders the writes; a regular file, whose writes on one open
  // file never overlap; a device that is no terminal (/dev/null). Such a
  // line needs no lock of ours. A terminal may take part of a line and the
  // rest later, so its lines keep to the lock.
  bool takesWholeWithoutLock(std::size_t size) const { return size <= wholeUpTo_; }
  ~Output() {
    if (own_ >= 0) ::close(own_);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // How many bytes of `bytes` the stream took at once: all of them, a part,
  // or none when it would have to wait. A stream that failed for good takes
  // everything, since no retry would help.
  std::size_t writeNow(std::string_view bytes) {
    if (mode_ == Mode::Queued) return 0;
    for (;;) {
      const ssize_t n = tryWrite(bytes);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return bytes.size();
    }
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
        pollfd wait{mode_ == Mode::Private ? own_ : fd_, POLLOUT, 0};
        ::poll(&wait, 1, kStopCheckMs);
      } else if (n == 0 || errno != EINTR) {
        return;  // closed or broken for good: nothing more will go out
      }
    }
  }

 private:
  ssize_t tryWrite(std::string_view bytes) {
    switch (mode_) {
      case Mode::Private: return ::write(own_, bytes.data(), bytes.size());
      case Mode::Socket: return ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      default: return ::write(fd_, bytes.data(), bytes.size());
    }
  }

  int fd_;
  int own_ = -1;
  Mode mode_ = Mode::Plain;
  std::size_t wholeUpTo_ = 0;
};

#endif

namespace {
thread_local std::uint64_t pendingLine = 0;
}  // namespace

ConsoleStream::ConsoleStream(int fd) : out_(std::make_unique<Output>(fd)) {}

ConsoleStream::~ConsoleStream() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  queued_.notify_one();  // a writer waiting for a full stream sees it within kStopCheckMs
  if (writer_.joinable()) writer_.join();
}

std::uint64_t ConsoleStream::write(std::string_view line) {
  // Lines from several loops at once would otherwise take turns on the lock
  // for nothing, where the system already keeps each line whole. A line
  // still waiting in the queue sends every later one through the lock,
  // behind it.
  if (waiting_.load(std::memory_order_acquire) == 0 && out_->takesWholeWithoutLock(line.size())) {
    const std::size_t taken = out_->writeNow(line);
    if (taken == line.size()) return 0;
    line.remove_prefix(taken);
  }
  std::unique_lock<std::mutex> hold(lock_);
  // A line may go straight out only when none is waiting before it.
  if (queue_.empty()) {
    const std::size_t taken = out_->writeNow(line);
    if (taken == line.size()) return 0;
    line.remove_prefix(taken);
  }
  queue_.emplace_back(line);
  waiting_.store(queue_.size(), std::memory_order_release);
  const std::uint64_t number = ++lastQueued_;
  if (!writer_.joinable()) writer_ = std::thread([this] { drain(); });
  hold.unlock();
  queued_.notify_one();
  return number;
}

void ConsoleStream::whenWritten(std::uint64_t number, std::unique_ptr<ConsoleWaiter> waiter) {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (lastWritten_ < number) {
      waiters_.emplace_back(number, std::move(waiter));
      return;
    }
  }
  waiter->wake();
}

// The console's thread: writes the queued lines in order, each as soon as
// the stream takes it, and wakes the answers that waited for it. A line
// leaves the queue only once written, so that a line written meanwhile by
// another thread sees the queue busy and takes its place behind.
void ConsoleStream::drain() {
  std::unique_lock<std::mutex> hold(lock_);
  std::vector<std::unique_ptr<ConsoleWaiter>> ready;
  for (;;) {
    queued_.wait(hold, [this] { return !queue_.empty() || stopping_; });
    if (stopping_) return;
    const std::string& line = queue_.front();
    hold.unlock();
    out_->writeWaiting(line, stopping_);
    hold.lock();
    queue_.pop_front();
    waiting_.store(queue_.size(), std::memory_order_release);
    ++lastWritten_;
    for (auto& entry : waiters_)
      if (entry.first <= lastWritten_) ready.push_back(std::move(entry.second));
    std::erase_if(waiters_, [](const auto& entry) { return entry.second == nullptr; });
    if (ready.empty()) continue;
    hold.unlock();
    for (auto& waiter : ready) waiter->wake();
    ready.clear();
    hold.lock();
  }
}

void ConsoleStream::writeAndWait(std::string_view line) {
  const std::uint64_t number = write(line);
  if (number == 0) return;
  // The console's thread drops the waiter as soon as it has woken it, maybe
  // before this thread is even scheduled again: what this thread waits on
  // is the future's state, which it shares with the promise and keeps
  // alive, never the waiter itself.
  struct Out final : ConsoleWaiter {
    std::promise<void> out;
    void wake() override { out.set_value(); }
  };
  auto waiter = std::make_unique<Out>();
  std::future<void> written = waiter->out.get_future();
  whenWritten(number, std::move(waiter));
  written.wait();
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

void consoleWrite(std::string_view line) {
  if (const std::uint64_t number = consoleStream().write(line)) pendingLine = number;
}

std::uint64_t takePendingConsoleLine() { return std::exchange(pendingLine, 0); }

}  // namespace http_server
