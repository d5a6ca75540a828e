// The logger's line format and the two whole-line writers (logger on standard
// error, console on standard output), checked through a pipe put in place of
// the real descriptor.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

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
  static const std::regex stamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
                                  R"(http: Accept error: too many open files; retrying in 5ms\n)");
  EXPECT_TRUE(std::regex_match(written, stamped)) << written;
}

TEST(LogFatal, WritesTheLineAndExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // other threads may exist (sanitizer runtimes)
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
// only the writer's lock keeps each line in one piece. `stampLength` bytes of
// prefix (the logger's time stamp) come before each message.
void expectWholeLines(int fd, void (*write)(std::string_view), std::size_t stampLength) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 16;
  constexpr std::size_t kMessageLength = 20000;
  constexpr std::size_t kLineLength = kMessageLength + 1;
  StreamCapture capture(fd);
  std::vector<std::thread> writers;
  for (int w = 0; w < kThreads; ++w) {
    writers.emplace_back([w, write] {
      const std::string message = std::string(kMessageLength, static_cast<char>('a' + w)) + '\n';
      for (int i = 0; i < kLinesEach; ++i) write(message);
    });
  }
  for (std::thread& writer : writers) writer.join();
  const std::string written = capture.finish();

  const std::size_t lineLength = stampLength + kLineLength;
  ASSERT_EQ(written.size(), kThreads * kLinesEach * lineLength);
  for (std::size_t at = 0; at < written.size(); at += lineLength) {
    const std::size_t message = at + stampLength;
    const char fill = written[message];
    ASSERT_EQ(written.find_first_not_of(fill, message), message + kMessageLength)
        << "line at " << at;
    ASSERT_EQ(written[message + kMessageLength], '\n') << "line at " << at;
  }
}

TEST(ConsoleWrite, ConcurrentLongLinesNeverMix) { expectWholeLines(1, consoleWrite, 0); }

TEST(LogLine, ConcurrentLongLinesNeverMix) {
  expectWholeLines(2, logLine, std::string_view("2009/11/10 23:00:00 ").size());
}

TEST(ConsoleWrite, WaitsOnAFullNonBlockingPipeInsteadOfDropping) {
  const std::string line = std::string(1 << 20, 'x') + '\n';  // many times a pipe's capacity
  StreamCapture capture(1, /*nonBlocking=*/true);
  consoleWrite(line);
  EXPECT_EQ(capture.finish(), line);
}

}  // namespace
}  // namespace http_server
