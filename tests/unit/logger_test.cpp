// The logger's line format and the two whole-line writers (logger on standard
// error, console on standard output), checked through a pipe put in place of
// the real descriptor.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http_server/console.hpp"
#include "http_server/logger.hpp"

namespace http_server {
namespace {

// Sets TZ for the test's lifetime and puts the previous zone back afterwards.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST(FormatLogLine, StampsLocalTimeAndEndsInOneLineFeed) {
  struct Case {
    const char* zone;
    std::time_t t;
    const char* message;
    const char* expected;
  };
  const Case cases[] = {
      {"UTC", 1257894000, "hello", "2009/11/10 23:00:00 hello\n"},
      {"UTC", 1257894000, "hello\n", "2009/11/10 23:00:00 hello\n"},
      {"UTC", 1257894000, "two\nlines", "2009/11/10 23:00:00 two\nlines\n"},
      {"UTC", 1257894000, "crlf\r\n", "2009/11/10 23:00:00 crlf\r\n"},
      {"UTC", 1257894000, "", "2009/11/10 23:00:00 \n"},
      {"UTC", 0, "epoch", "1970/01/01 00:00:00 epoch\n"},
      {"UTC", 951825599, "leap", "2000/02/29 11:59:59 leap\n"},
      {"UTC", 946684799, "eve", "1999/12/31 23:59:59 eve\n"},
      {"EST5", 0, "west of UTC", "1969/12/31 19:00:00 west of UTC\n"},
      {"IST-5:30", 1257894000, "half hour", "2009/11/11 04:30:00 half hour\n"},
  };
  for (const Case& c : cases) {
    const TimeZone zone(c.zone);
    EXPECT_EQ(formatLogLine(c.t, c.message), c.expected) << c.zone << " " << c.t;
  }
}

// Puts a pipe in place of descriptor `fd` while a reader thread drains it;
// finish() puts the original back and returns every byte that was written.
class StreamCapture {
 public:
  explicit StreamCapture(int fd, bool nonBlocking = false) : fd_(fd) {
    std::cout.flush();
    std::fflush(nullptr);
    int ends[2];
    if (::pipe(ends) != 0) std::abort();
    if (nonBlocking) ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    saved_ = ::dup(fd_);
    ::dup2(ends[1], fd_);
    ::close(ends[1]);
    reader_ = std::thread([this, in = ends[0]] {
      char chunk[65536];
      for (;;) {
        const ssize_t n = ::read(in, chunk, sizeof chunk);
        if (n > 0) {
          captured_.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          break;
        }
      }
      ::close(in);
    });
  }
  ~StreamCapture() { finish(); }
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

  std::string finish() {
    if (saved_ >= 0) {
      ::dup2(saved_, fd_);  // drops the last write end: the reader sees end of file
      ::close(saved_);
      saved_ = -1;
      reader_.join();
    }
    return captured_;
  }

 private:
  int fd_;
  int saved_ = -1;
  std::thread reader_;
  std::string captured_;
};

TEST(LogLine, WritesOneStampedLineToStandardError) {
  StreamCapture capture(2);
  logLine("http: Accept error: too many open files; retrying in 5ms");
  const std::string written = capture.finish();
  static const std::regex stamped(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: Accept error: too many open files; retrying in 5ms\n)");
  EXPECT_TRUE(std::regex_match(written, stamped)) << written;
}

TEST(LogFatal, WritesTheLineAndExitsWithStatusOne) {
  EXPECT_EXIT(logFatal("listen tcp :10000: bind: Address already in use"),
              testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "listen tcp :10000: bind: Address already in use\n$");
}

TEST(ConsoleWrite, SendsTheLineUnchanged) {
  StreamCapture capture(1);
  consoleWrite("Endpoint Hit: homePage\n");
  EXPECT_EQ(capture.finish(), "Endpoint Hit: homePage\n");
}

// Lines far longer than a pipe's atomic write, from several threads at once:
// only the writers' lock keeps each line in one piece.
void expectWholeLines(int fd, void (*write)(std::string_view)) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 16;
  constexpr std::size_t kLineLength = 20000;
  StreamCapture capture(fd);
  std::vector<std::thread> writers;
  for (int w = 0; w < kThreads; ++w) {
    writers.emplace_back([w, write] {
      const std::string line = std::string(kLineLength, static_cast<char>('a' + w)) + '\n';
      for (int i = 0; i < kLinesEach; ++i) write(line);
    });
  }
  for (std::thread& writer : writers) writer.join();
  const std::string written = capture.finish();

  ASSERT_EQ(written.size(), kThreads * kLinesEach * (kLineLength + 1));
  for (std::size_t at = 0; at < written.size(); at += kLineLength + 1) {
    const char fill = written[at];
    ASSERT_EQ(written.find_first_not_of(fill, at), at + kLineLength) << "line at " << at;
    ASSERT_EQ(written[at + kLineLength], '\n');
  }
}

TEST(ConsoleWrite, ConcurrentLongLinesNeverMix) {
  expectWholeLines(1, consoleWrite);
}

TEST(LogLine, ConcurrentLongLinesNeverMix) {
  // Each log line carries a 20-byte stamp before the message; compare messages only.
  StreamCapture capture(2);
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([w] {
      const std::string message(20000, static_cast<char>('a' + w));
      for (int i = 0; i < 16; ++i) logLine(message);
    });
  }
  for (std::thread& writer : writers) writer.join();
  const std::string written = capture.finish();
  static const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (a+|b+|c+|d+)\n)");
  std::size_t lines = 0;
  for (std::size_t at = 0; at < written.size(); ++lines) {
    const std::size_t end = written.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string one = written.substr(at, end + 1 - at);
    ASSERT_EQ(one.size(), 20 + 20000 + 1) << "line " << lines;
    ASSERT_TRUE(std::regex_match(one, line)) << "line " << lines;
    at = end + 1;
  }
  EXPECT_EQ(lines, 4u * 16u);
}

TEST(ConsoleWrite, WaitsOnAFullNonBlockingPipeInsteadOfDropping) {
  const std::string line = std::string(1 << 20, 'x') + '\n';  // many times a pipe's capacity
  StreamCapture capture(1, /*nonBlocking=*/true);
  consoleWrite(line);
  EXPECT_EQ(capture.finish(), line);
}

TEST(ConsoleWrite, IgnoresAStreamWhoseReaderHasGone) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  std::cout.flush();
  const int saved = ::dup(1);
  ::dup2(ends[1], 1);
  ::close(ends[1]);
  consoleWrite("Endpoint Hit: homePage\n");  // EPIPE: must return, not retry or end the process
  ::dup2(saved, 1);
  ::close(saved);
  std::signal(SIGPIPE, previous);
  SUCCEED();
}

}  // namespace
}  // namespace http_server
