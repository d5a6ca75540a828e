// The console's line writer over real pipes and a real terminal: lines go out
// whole and in order, a stream that cannot take a line never holds up the
// caller, and whoever waits for a queued line is woken once it is out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_server/console_stream.hpp"
#include "http_server/event_loop.hpp"

namespace http_server {
namespace {

using namespace std::chrono_literals;

// A pipe whose read end the test drains when it chooses.
class Pipe {
 public:
  explicit Pipe(int capacity = 0) {
    int ends[2];
    if (::pipe(ends) != 0) std::abort();
    read_ = ends[0];
    write_ = ends[1];
    if (capacity > 0) ::fcntl(write_, F_SETPIPE_SZ, capacity);
  }
  ~Pipe() {
    closeWrite();
    if (read_ >= 0) ::close(read_);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int writeEnd() const { return write_; }
  void closeWrite() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }
  void closeRead() {
    if (read_ >= 0) ::close(read_);
    read_ = -1;
  }

  // Reads until `n` bytes have come, or 5 s have passed.
  std::string read(std::size_t n) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    char chunk[65536];
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{read_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const ssize_t r = ::read(read_, chunk, std::min(sizeof chunk, n - got.size()));
      if (r <= 0) break;
      got.append(chunk, static_cast<std::size_t>(r));
    }
    return got;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

// Sets a promise when woken, so a test can wait for the wake-up, bounded.
class Flag final : public ConsoleWaiter {
 public:
  explicit Flag(std::promise<void>& woken) : woken_(woken) {}
  void wake() override { woken_.set_value(); }

 private:
  std::promise<void>& woken_;
};

std::string numbered(int i) {
  char line[32];
  std::snprintf(line, sizeof line, "line %06d\n", i);
  return line;
}

// Writes numbered lines, from `next` on, until the stream has to queue one
// instead of writing it, adding each to `expected`. Returns the queued
// line's number, or 0 if the stream never filled; `next` ends past it.
std::uint64_t fillUntilQueued(ConsoleStream& console, std::string& expected, int& next) {
  for (const int last = next + 100000; next < last;) {
    expected += numbered(next);
    if (const std::uint64_t number = console.write(numbered(next++))) return number;
  }
  return 0;
}

TEST(ConsoleStream, WritesAtOnceWhenTheStreamHasRoom) {
  Pipe pipe;
  ConsoleStream console(pipe.writeEnd());
  EXPECT_EQ(console.write("Endpoint Hit: homePage\n"), 0u);
  EXPECT_EQ(pipe.read(23), "Endpoint Hit: homePage\n");
}

// A pipe nobody reads: the caller is never held up. Lines queue in order,
// a waiter sleeps until its line is out, and once the pipe is read every
// line arrives whole and in the order it was written.
TEST(ConsoleStream, QueuesBehindAFullPipeAndWakesInOrder) {
  Pipe pipe(4096);
  ConsoleStream console(pipe.writeEnd());
  std::string expected;
  int i = 0;
  const std::uint64_t firstQueued = fillUntilQueued(console, expected, i);
  ASSERT_NE(firstQueued, 0u) << "the pipe never filled";
  for (int more = 1; more <= 20; ++more, ++i) {
    expected += numbered(i);
    ASSERT_EQ(console.write(numbered(i)), firstQueued + more) << "a line went out past a queued one";
  }
  const std::uint64_t lastQueued = firstQueued + 20;

  std::promise<void> first, last;
  auto firstDone = first.get_future();
  auto lastDone = last.get_future();
  Flag firstFlag(first), lastFlag(last);
  console.whenWritten(firstQueued, firstFlag);
  console.whenWritten(lastQueued, lastFlag);
  EXPECT_EQ(firstDone.wait_for(0s), std::future_status::timeout);

  EXPECT_EQ(pipe.read(expected.size()), expected);
  EXPECT_EQ(firstDone.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(lastDone.wait_for(5s), std::future_status::ready);

  // Once drained, a waiter for a line already out is woken at once, and new
  // lines go straight out again.
  std::promise<void> again;
  auto againDone = again.get_future();
  Flag againFlag(again);
  console.whenWritten(firstQueued, againFlag);
  EXPECT_EQ(againDone.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(console.write("after\n"), 0u);
  EXPECT_EQ(pipe.read(6), "after\n");
}

// The process's last line (the log's fatal one) waits behind a full pipe,
// and its caller returns once the line is out. The caller may go on, and
// drop what it waited with, the moment it is woken, while the console's
// thread is still inside the wake-up. Several rounds, since which of the two
// threads goes on first is up to the scheduler.
TEST(ConsoleStream, WriteAndWaitReturnsOnceItsQueuedLineIsOut) {
  for (int round = 0; round < 20; ++round) {
    Pipe pipe(4096);
    ConsoleStream console(pipe.writeEnd());
    std::string expected;
    int next = 0;
    ASSERT_NE(fillUntilQueued(console, expected, next), 0u) << "the pipe never filled";
    expected += "last\n";
    auto returned = std::async(std::launch::async, [&console] { console.writeAndWait("last\n"); });
    EXPECT_EQ(returned.wait_for(20ms), std::future_status::timeout) << "returned before its line was out";
    EXPECT_EQ(pipe.read(expected.size()), expected);
    ASSERT_EQ(returned.wait_for(5s), std::future_status::ready) << "round " << round;
  }
}

// Lines far longer than a pipe takes at once, from several threads at once:
// a short write's rest is queued, and every other line waits behind it.
TEST(ConsoleStream, ConcurrentLongLinesNeverMix) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 16;
  constexpr std::size_t kLineLength = 20001;
  Pipe pipe;
  ConsoleStream console(pipe.writeEnd());
  std::vector<std::thread> writers;
  for (int w = 0; w < kThreads; ++w) {
    writers.emplace_back([w, &console] {
      const std::string line = std::string(kLineLength - 1, static_cast<char>('a' + w)) + '\n';
      for (int i = 0; i < kLinesEach; ++i) console.write(line);
    });
  }
  const std::string written = pipe.read(kThreads * kLinesEach * kLineLength);
  for (std::thread& writer : writers) writer.join();
  ASSERT_EQ(written.size(), kThreads * kLinesEach * kLineLength);
  for (std::size_t at = 0; at < written.size(); at += kLineLength) {
    ASSERT_EQ(written.find_first_not_of(written[at], at), at + kLineLength - 1) << "line at " << at;
    ASSERT_EQ(written[at + kLineLength - 1], '\n') << "line at " << at;
  }
}

// Short lines from several threads into a small pipe that fills and drains
// as it is read: the lines that go straight out and those that wait their
// turn in the queue still arrive whole, and each thread's in its own order.
TEST(ConsoleStream, ConcurrentShortLinesStayWholeAndInOrder) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 3000;
  Pipe pipe(4096);
  ConsoleStream console(pipe.writeEnd());
  std::vector<std::thread> writers;
  for (int w = 0; w < kThreads; ++w) {
    writers.emplace_back([w, &console] {
      std::string line;
      for (int i = 0; i < kLinesEach; ++i) {
        line.assign({'w', static_cast<char>('0' + w), ' '});
        line.append(numbered(i));
        console.write(line);
      }
    });
  }
  const std::size_t lineLength = std::string("w0 ").size() + numbered(0).size();
  const std::string written = pipe.read(kThreads * kLinesEach * lineLength);
  for (std::thread& writer : writers) writer.join();
  ASSERT_EQ(written.size(), kThreads * kLinesEach * lineLength);
  int next[kThreads] = {};
  for (std::size_t at = 0; at < written.size(); at += lineLength) {
    const std::string line = written.substr(at, lineLength);
    ASSERT_EQ(line[0], 'w') << "line at " << at << ": " << line;
    const int w = line[1] - '0';
    ASSERT_TRUE(w >= 0 && w < kThreads) << line;
    ASSERT_EQ(line.substr(3), numbered(next[w]++)) << "a line out of order or broken";
  }
}

// A regular file takes each loop's lines at the end of its turn. Loops that
// write at once take turns on the file, or queue their lines behind the one
// writing; either way every line arrives whole, each loop's in its order,
// and every queued line is told of once out.
TEST(ConsoleStream, LoopsWritingToOneFileKeepEachLineWholeAndInOrder) {
  constexpr int kLoops = 4;
  constexpr int kTurns = 500;
  constexpr int kLinesPerTurn = 3;
  char path[] = "/tmp/console-file-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  {
    ConsoleStream console(fd);
    ASSERT_TRUE(console.writesAtTurnEnd());
    std::vector<std::thread> loops;
    std::atomic<int> queuedLeft{0};
    for (int l = 0; l < kLoops; ++l) {
      loops.emplace_back([&, l] {
        std::error_code error;
        const auto loop = EventLoop::make(error);
        std::string bytes;
        std::vector<std::uint32_t> ends;
        std::uint64_t lastQueued = 0;
        for (int turn = 0; turn < kTurns; ++turn) {
          bytes.clear();
          ends.clear();
          for (int i = 0; i < kLinesPerTurn; ++i) {
            bytes.append(1, 'l').append(1, static_cast<char>('0' + l)).append(1, ' ');
            bytes.append(numbered(turn * kLinesPerTurn + i));
            ends.push_back(static_cast<std::uint32_t>(bytes.size()));
          }
          const ConsoleStream::Flushed done = console.writeLines({bytes, ends}, *loop);
          EXPECT_FALSE(done.handedOver);
          EXPECT_EQ(done.written == kLinesPerTurn, done.lastQueued == 0);
          if (done.lastQueued != 0) lastQueued = done.lastQueued;
        }
        if (lastQueued != 0) {
          std::promise<void> out;
          Flag outFlag(out);
          ++queuedLeft;
          console.whenWritten(lastQueued, outFlag);
          EXPECT_EQ(out.get_future().wait_for(5s), std::future_status::ready);
          --queuedLeft;
        }
      });
    }
    for (std::thread& loop : loops) loop.join();
    EXPECT_EQ(queuedLeft, 0);
  }
  std::string written(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  ASSERT_EQ(::pread(fd, written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
  ::close(fd);
  const std::size_t lineLength = std::string("l0 ").size() + numbered(0).size();
  ASSERT_EQ(written.size(), kLoops * kTurns * kLinesPerTurn * lineLength);
  int next[kLoops] = {};
  for (std::size_t at = 0; at < written.size(); at += lineLength) {
    const std::string line = written.substr(at, lineLength);
    ASSERT_EQ(line[0], 'l') << "line at " << at << ": " << line;
    const int l = line[1] - '0';
    ASSERT_TRUE(l >= 0 && l < kLoops) << line;
    ASSERT_EQ(line.substr(3), numbered(next[l]++)) << "a line out of order or broken";
  }
}

// The stream's own open file, shared with whoever started the process, is
// left as it was: a blocking pipe stays blocking.
TEST(ConsoleStream, LeavesTheStreamsOwnFlagsAlone) {
  Pipe pipe(4096);
  ConsoleStream console(pipe.writeEnd());
  while (console.write(numbered(0)) == 0) {
  }
  EXPECT_EQ(::fcntl(pipe.writeEnd(), F_GETFL) & O_NONBLOCK, 0);
}

// A terminal whose output is paused (Ctrl+S) takes nothing; the caller goes
// on, and the line appears once output resumes.
TEST(ConsoleStream, APausedTerminalHoldsOnlyTheQueuedLine) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  termios raw{};
  ::tcgetattr(terminal, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(terminal, TCSANOW, &raw);
  ASSERT_EQ(::tcflow(terminal, TCOOFF), 0);
  {
    ConsoleStream console(terminal);
    const std::uint64_t number = console.write("Endpoint Hit: homePage\n");
    EXPECT_NE(number, 0u) << "a paused terminal took the line";
    std::promise<void> out;
    auto done = out.get_future();
    Flag outFlag(out);
    console.whenWritten(number, outFlag);
    ASSERT_EQ(::tcflow(terminal, TCOON), 0);
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    std::string got;
    char chunk[64];
    while (got.size() < 23) {
      pollfd ready{master, POLLIN, 0};
      if (::poll(&ready, 1, 5000) <= 0) break;
      const ssize_t r = ::read(master, chunk, sizeof chunk);
      if (r <= 0) break;
      got.append(chunk, static_cast<std::size_t>(r));
    }
    EXPECT_EQ(got, "Endpoint Hit: homePage\n");
  }
  ::close(terminal);
  ::close(master);
}

// A parent may leave the stream non-blocking; a line many times the pipe's
// size still arrives whole, however often the pipe fills.
TEST(ConsoleStream, KeepsALineLongerThanANonBlockingPipe) {
  Pipe pipe;
  ::fcntl(pipe.writeEnd(), F_SETFL, ::fcntl(pipe.writeEnd(), F_GETFL) | O_NONBLOCK);
  ConsoleStream console(pipe.writeEnd());
  const std::string line = std::string(1 << 20, 'x') + '\n';
  console.write(line);
  EXPECT_EQ(pipe.read(line.size()), line);
}

// A reader that has gone makes every write fail; such a line counts as out,
// so that nobody waits for it forever.
TEST(ConsoleStream, DropsLinesForAStreamWhoseReaderHasGone) {
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  pipe.closeRead();
  {
    ConsoleStream console(pipe.writeEnd());
    for (int i = 0; i < 3; ++i) {
      const std::uint64_t number = console.write("Endpoint Hit: homePage\n");
      if (number == 0) continue;
      std::promise<void> out;
      auto done = out.get_future();
      Flag outFlag(out);
      console.whenWritten(number, outFlag);
      EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    }
  }
  std::signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace http_server
