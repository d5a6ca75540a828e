// The line stream over real pipes, files and a real terminal: every line
// goes out whole, in one write, and in order; only the pen holder writes;
// a batch that finds the pen taken is queued and its owner told once it is
// out; a writer that lost its loop writes what is queued and tells every
// owner; where no loop may block, nothing waits for a full stream.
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

#include "http_server/console.hpp"
#include "http_server/event_loop.hpp"
#include "http_server/line_stream.hpp"

namespace http_server {
namespace {

using namespace std::chrono_literals;

// How long a test waits for what should come at once before it calls it
// missing: a guard against a hang, not a measure of speed.
constexpr auto kWait = 5s;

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

  // Reads what the pipe holds now, waiting up to 100 ms for a first byte.
  std::string readSome() {
    std::string got;
    char chunk[65536];
    pollfd ready{read_, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) return got;
    const ssize_t r = ::read(read_, chunk, sizeof chunk);
    if (r > 0) got.assign(chunk, static_cast<std::size_t>(r));
    return got;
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

std::string numbered(int i) {
  char line[32];
  std::snprintf(line, sizeof line, "line %06d\n", i);
  return line;
}

// A loop's side of a write, by hand: whether calls may block, and whether
// the thread keeps its loop through the next call (false once: a retake).
class Calls final : public BlockingCalls {
 public:
  explicit Calls(bool watched) : watched_(watched) {}
  bool enterBlocking() noexcept override {
    ++entered;
    return watched_;
  }
  bool exitBlocking() noexcept override { return !loseLoop.exchange(false); }
  std::atomic<bool> loseLoop{false};
  std::atomic<int> entered{0};

 private:
  bool watched_;
};

// The owner of a batch: its lines, and a promise kept when it is told.
struct Lines final : LineStream::Owner {
  explicit Lines(std::string text) : bytes(std::move(text)) {
    for (std::size_t at = bytes.find('\n'); at != std::string::npos; at = bytes.find('\n', at + 1))
      ends.push_back(static_cast<std::uint32_t>(at + 1));
    batch.lines = {bytes, ends};
    batch.owner = this;
  }
  void written(LineStream::Batch&) override { told.set_value(); }
  bool toldWithin(std::chrono::milliseconds wait) { return future.wait_for(wait) == std::future_status::ready; }

  std::string bytes;
  std::vector<std::uint32_t> ends;
  LineStream::Batch batch;
  std::promise<void> told;
  std::future<void> future = told.get_future();
};

std::string numberedLines(int from, int count) {
  std::string text;
  for (int i = from; i < from + count; ++i) text += numbered(i);
  return text;
}

TEST(LineStream, ABatchHandedToAFreePenIsWrittenAtOnce) {
  Pipe pipe;
  LineStream stream(pipe.writeEnd());
  Calls calls(true);
  Lines lines("Endpoint Hit: homePage\nEndpoint Hit: homePage\n");
  EXPECT_EQ(stream.handOver(lines.batch, calls), LineStream::Handed::Written);
  EXPECT_EQ(calls.entered, 1) << "one watched call for the batch";
  EXPECT_FALSE(lines.toldWithin(0ms)) << "a batch written at once is not told of";
  EXPECT_EQ(pipe.read(46), lines.bytes);
}

// A pen holder stuck on a full pipe: batches handed over meanwhile queue
// behind it without waiting, and once the pipe is read the holder writes
// them too, in order, and tells each owner.
TEST(LineStream, BatchesQueueBehindAStuckPenAndAreToldInOrder) {
  Pipe pipe(4096);
  LineStream stream(pipe.writeEnd());
  Calls holderCalls(true), otherCalls(true);
  Lines first(numberedLines(0, 2000));  // far more than the pipe holds
  auto holder = std::async(std::launch::async, [&] { return stream.handOver(first.batch, holderCalls); });
  while (holderCalls.entered == 0) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(stream.busy()) << "a held pen makes the stream busy";
  Lines second(numberedLines(2000, 3)), third(numberedLines(2003, 3));
  EXPECT_EQ(stream.handOver(second.batch, otherCalls), LineStream::Handed::Queued);
  EXPECT_EQ(stream.handOver(third.batch, otherCalls), LineStream::Handed::Queued);
  EXPECT_EQ(otherCalls.entered, 0) << "only the pen holder writes";
  EXPECT_EQ(holder.wait_for(20ms), std::future_status::timeout) << "the pipe never filled";
  const std::string expected = first.bytes + second.bytes + third.bytes;
  EXPECT_EQ(pipe.read(expected.size()), expected);
  ASSERT_EQ(holder.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(holder.get(), LineStream::Handed::Written);
  EXPECT_TRUE(second.toldWithin(kWait));
  EXPECT_TRUE(third.toldWithin(kWait));
  EXPECT_FALSE(first.toldWithin(0ms));
  EXPECT_FALSE(stream.busy());
}

// The pen holder's loop is retaken in its write: the hand-over says Lost,
// and the thread, no longer the loop's, writes the rest and what queued
// behind, and tells every owner, its own batch's included.
TEST(LineStream, AWriterThatLostItsLoopWritesTheQueueAndTellsEveryOwner) {
  Pipe pipe(4096);
  LineStream stream(pipe.writeEnd());
  Calls holderCalls(true), otherCalls(true);
  holderCalls.loseLoop = true;
  Lines first(numberedLines(0, 500)), behind(numberedLines(500, 2));
  auto holder = std::async(std::launch::async, [&] { return stream.handOver(first.batch, holderCalls); });
  while (holderCalls.entered == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(stream.handOver(behind.batch, otherCalls), LineStream::Handed::Queued);
  const std::string expected = first.bytes + behind.bytes;
  EXPECT_EQ(pipe.read(expected.size()), expected);
  ASSERT_EQ(holder.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(holder.get(), LineStream::Handed::Lost);
  EXPECT_EQ(holderCalls.entered, 1) << "a thread that lost its loop announces nothing more to it";
  EXPECT_TRUE(first.toldWithin(kWait));
  EXPECT_TRUE(behind.toldWithin(kWait));
  EXPECT_FALSE(stream.busy());
}

// Where no loop may block, a full pipe takes the pen away at once: the
// hand-over comes back without waiting, the stream says it is busy, and
// a retry once the pipe has room writes the rest and tells the owner.
TEST(LineStream, WithNoLoopAllowedToBlockAFullPipeHoldsNobody) {
  Pipe pipe(4096);
  LineStream stream(pipe.writeEnd());
  Calls calls(false);
  Lines lines(numberedLines(0, 1000));
  auto handed = std::async(std::launch::async, [&] { return stream.handOver(lines.batch, calls); });
  ASSERT_EQ(handed.wait_for(kWait), std::future_status::ready) << "a full pipe held the loop";
  EXPECT_EQ(handed.get(), LineStream::Handed::Queued);
  EXPECT_TRUE(stream.busy());
  // The stream gave up through a file of its own: the one it shares with
  // whoever started it stays as they made it.
  EXPECT_EQ(::fcntl(pipe.writeEnd(), F_GETFL) & O_NONBLOCK, 0);
  std::string got;
  for (int tries = 0; tries < 1000 && got.size() < lines.bytes.size(); ++tries) {
    got += pipe.readSome();
    stream.retry(calls);
  }
  EXPECT_EQ(got, lines.bytes);
  EXPECT_TRUE(lines.toldWithin(kWait));
  EXPECT_FALSE(stream.busy());
}

// Lines queued without a write keep their place: nothing goes out until a
// retry (or the pen holder) writes them, and then in the order they were
// queued, each owner told.
TEST(LineStream, QueuedLinesWaitForARetryAndKeepTheirOrder) {
  Pipe pipe;
  LineStream stream(pipe.writeEnd());
  Calls calls(true);
  Lines first("first\n"), second("second\n");
  stream.enqueue(first.batch);
  stream.enqueue(second.batch);
  EXPECT_TRUE(stream.busy());
  EXPECT_EQ(pipe.readSome(), "") << "queued lines were written without a retry";
  stream.retry(calls);
  EXPECT_EQ(pipe.read(13), "first\nsecond\n");
  EXPECT_TRUE(first.toldWithin(kWait));
  EXPECT_TRUE(second.toldWithin(kWait));
  EXPECT_FALSE(stream.busy());
}

// The process's last line waits behind a stuck pen and returns once it is
// out; and with the pen free it writes at once. Several rounds, since which
// thread goes on first is up to the scheduler.
TEST(LineStream, WriteAndWaitReturnsOnceItsLineIsOut) {
  for (int round = 0; round < 20; ++round) {
    Pipe pipe(4096);
    LineStream stream(pipe.writeEnd());
    Calls calls(true);
    Lines first(numberedLines(0, 400));
    auto holder = std::async(std::launch::async, [&] { return stream.handOver(first.batch, calls); });
    while (calls.entered == 0) std::this_thread::sleep_for(1ms);
    auto returned = std::async(std::launch::async, [&stream] { stream.writeAndWait("last\n"); });
    EXPECT_EQ(returned.wait_for(20ms), std::future_status::timeout) << "returned before its line was out";
    EXPECT_EQ(pipe.read(first.bytes.size() + 5), first.bytes + "last\n");
    ASSERT_EQ(returned.wait_for(kWait), std::future_status::ready) << "round " << round;
    ASSERT_EQ(holder.wait_for(kWait), std::future_status::ready);
    stream.writeAndWait("again\n");
    EXPECT_EQ(pipe.read(6), "again\n");
  }
}

constexpr int kTurns = 300;
constexpr int kLinesPerTurn = 3;

// One loop's turns of numbered lines: each turn adds its lines and waits for
// them as an answer would, and the next turn comes once they are out; the
// last stops the loop.
struct Turns {
  Turns(EventLoop& l, LoopConsole& c, int n, std::atomic<int>& w) : loop(l), console(c), number(n), woken(w) {}
  EventLoop& loop;
  LoopConsole& console;
  int number;
  std::atomic<int>& woken;
  int turn = 0;
  std::string bytes;
  std::vector<std::uint32_t> ends;

  static void next(void* p, std::uintptr_t) {
    auto& t = *static_cast<Turns*>(p);
    if (t.turn == kTurns) {
      t.loop.stop();
      return;
    }
    t.bytes.clear();
    t.ends.clear();
    for (int i = 0; i < kLinesPerTurn; ++i) {
      t.bytes.append(1, 'l').append(1, static_cast<char>('0' + t.number)).append(1, ' ');
      t.bytes.append(numbered(t.turn * kLinesPerTurn + i));
      t.ends.push_back(static_cast<std::uint32_t>(t.bytes.size()));
    }
    ++t.turn;
    const std::uint64_t ticket = t.console.add({t.bytes, t.ends});
    t.console.whenOut(ticket, {[](void* q, std::uintptr_t) {
                                 auto& u = *static_cast<Turns*>(q);
                                 ++u.woken;
                                 u.loop.after(std::chrono::milliseconds(0), {next, &u});
                               },
                               &t});
  }
};

// Loops of their own, each with its console, writing turns of lines to one
// small pipe that fills and drains as it is read, and to a file: every line
// arrives whole, each loop's in its order, and every answer is woken.
TEST(LineStream, LoopsWritingAtOnceKeepEachLineWholeAndInOrder) {
  constexpr int kLoops = 4;
  const std::size_t lineLength = std::string("l0 ").size() + numbered(0).size();
  const std::size_t total = kLoops * kTurns * kLinesPerTurn * lineLength;
  for (const bool toFile : {false, true}) {
    SCOPED_TRACE(toFile ? "file" : "pipe");
    Pipe pipe(4096);
    char path[] = "/tmp/line-stream-XXXXXX";
    const int file = toFile ? ::mkstemp(path) : -1;
    if (toFile) ::unlink(path);
    std::string written;
    {
      LineStream stream(toFile ? file : pipe.writeEnd());
      BlockingWatch watch;
      watch.watched = true;
      std::atomic<int> woken{0};
      std::vector<std::thread> loops;
      for (int l = 0; l < kLoops; ++l) {
        loops.emplace_back([&, l] {
          std::error_code error;
          const auto loop = EventLoop::make(error);
          ASSERT_TRUE(loop);
          loop->watchBlocking(watch);
          LoopConsole console(*loop, stream);
          Turns turns{*loop, console, l, woken};
          loop->after(0ms, {Turns::next, &turns});
          loop->run();
        });
      }
      if (!toFile) written = pipe.read(total);
      for (std::thread& loop : loops) loop.join();
      EXPECT_EQ(woken, kLoops * kTurns);
    }
    if (toFile) {
      written.resize(static_cast<std::size_t>(::lseek(file, 0, SEEK_END)));
      ASSERT_EQ(::pread(file, written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
      ::close(file);
    }
    ASSERT_EQ(written.size(), total);
    int next[kLoops] = {};
    for (std::size_t at = 0; at < written.size(); at += lineLength) {
      const std::string line = written.substr(at, lineLength);
      ASSERT_EQ(line[0], 'l') << "line at " << at << ": " << line;
      const int l = line[1] - '0';
      ASSERT_TRUE(l >= 0 && l < kLoops) << line;
      ASSERT_EQ(line.substr(3), numbered(next[l]++)) << "a line out of order or broken";
    }
  }
}

// A terminal whose output is paused (Ctrl+S) holds its writer, and the line
// appears whole, in one piece, once output resumes.
TEST(LineStream, APausedTerminalGetsEachLineWhole) {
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
  {
    LineStream stream(terminal);
    Calls calls(true);
    // Fill the terminal's buffer while paused, so that the next line must wait.
    ASSERT_EQ(::tcflow(terminal, TCOOFF), 0);
    Lines lines(numberedLines(0, 2000));
    auto handed = std::async(std::launch::async, [&] { return stream.handOver(lines.batch, calls); });
    EXPECT_EQ(handed.wait_for(50ms), std::future_status::timeout) << "a paused terminal took everything";
    ASSERT_EQ(::tcflow(terminal, TCOON), 0);
    std::string got;
    char chunk[4096];
    while (got.size() < lines.bytes.size()) {
      pollfd ready{master, POLLIN, 0};
      if (::poll(&ready, 1, 5000) <= 0) break;
      const ssize_t r = ::read(master, chunk, sizeof chunk);
      if (r <= 0) break;
      got.append(chunk, static_cast<std::size_t>(r));
    }
    EXPECT_EQ(got, lines.bytes);
    ASSERT_EQ(handed.wait_for(kWait), std::future_status::ready);
  }
  ::close(terminal);
  ::close(master);
}

// A parent may leave the stream non-blocking; a line many times the pipe's
// size still arrives whole, however often the pipe fills.
TEST(LineStream, KeepsALineLongerThanANonBlockingPipe) {
  Pipe pipe;
  ::fcntl(pipe.writeEnd(), F_SETFL, ::fcntl(pipe.writeEnd(), F_GETFL) | O_NONBLOCK);
  LineStream stream(pipe.writeEnd());
  const std::string line = std::string(1 << 20, 'x') + '\n';
  auto written = std::async(std::launch::async, [&] { stream.writeAndWait(line); });
  EXPECT_EQ(pipe.read(line.size()), line);
  EXPECT_EQ(written.wait_for(kWait), std::future_status::ready);
}

// A reader that has gone makes every write fail; such lines count as out,
// so that nobody waits for them forever.
TEST(LineStream, LinesForAStreamWhoseReaderHasGoneCountAsOut) {
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  pipe.closeRead();
  {
    LineStream stream(pipe.writeEnd());
    Calls calls(true);
    Lines lines(numberedLines(0, 3));
    EXPECT_EQ(stream.handOver(lines.batch, calls), LineStream::Handed::Written);
    auto last = std::async(std::launch::async, [&] { stream.writeAndWait("last\n"); });
    EXPECT_EQ(last.wait_for(kWait), std::future_status::ready);
  }
  std::signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace http_server
