// The logger's line format, and its lines on standard error as a process of
// its own writes them. That each goes out whole and in order, and never
// makes the caller wait, is the console stream's (console_test.cpp).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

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

// Lines of the log as they reach standard error, in a process of its own
// (as the server writes them): each stamped, whole, ended by one line feed;
// the fatal one last, and then the process ends with status 1.
TEST(LogLine, WritesStampedLinesToStandardErrorAndTheFatalOneEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // other threads may exist (sanitizer runtimes)
  EXPECT_EXIT(
      {
        logLine("http: Accept error: too many open files; retrying in 5ms");
        logFatal("and then the end");
      },
      testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
      "http: Accept error: too many open files; retrying in 5ms\n"
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} and then the end\n$");
}

}  // namespace
}  // namespace http_server
