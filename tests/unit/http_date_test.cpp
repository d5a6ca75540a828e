#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "http_server/http_date.hpp"

namespace http_server {
namespace {

std::string render(std::time_t t) {
  char out[kHttpDateLength];
  formatHttpDate(t, out);
  return std::string(out, kHttpDateLength);
}

TEST(FormatHttpDate, RendersKnownMoments) {
  struct Case {
    std::int64_t seconds;
    const char* expected;
  };
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {946684799, "Fri, 31 Dec 1999 23:59:59 GMT"},
      {946684800, "Sat, 01 Jan 2000 00:00:00 GMT"},
      {951825600, "Tue, 29 Feb 2000 12:00:00 GMT"},  // divisible by 400: a leap year
      {951868800, "Wed, 01 Mar 2000 00:00:00 GMT"},
      {-2203891201, "Wed, 28 Feb 1900 23:59:59 GMT"},  // divisible by 100 only: no leap day
      {-2203891200, "Thu, 01 Mar 1900 00:00:00 GMT"},
      {4107542399, "Sun, 28 Feb 2100 23:59:59 GMT"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
      {1709186828, "Thu, 29 Feb 2024 06:07:08 GMT"},
      {1677628800, "Wed, 01 Mar 2023 00:00:00 GMT"},
      {988675199, "Mon, 30 Apr 2001 23:59:59 GMT"},
      {94694399, "Sun, 31 Dec 1972 23:59:59 GMT"},
      {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},  // past 32-bit seconds
      {-11644473600, "Mon, 01 Jan 1601 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(static_cast<std::time_t>(c.seconds)), c.expected) << "t=" << c.seconds;
  }
}

// Every day from 1890 to 2210, each at a different time of day, against the C
// library's own UTC calendar and C-locale names.
TEST(FormatHttpDate, AgreesWithTheCLibraryOverCenturies) {
  constexpr std::int64_t kFirstDay = -29219;  // 1890-01-01
  constexpr std::int64_t kLastDay = 87657;    // 2209-12-31
  for (std::int64_t day = kFirstDay; day <= kLastDay; ++day) {
    const std::int64_t secondOfDay = ((day * 7919) % 86400 + 86400) % 86400;
    const auto t = static_cast<std::time_t>(day * 86400 + secondOfDay);
    std::tm parts{};
    ASSERT_NE(gmtime_r(&t, &parts), nullptr);
    char expected[64];
    const std::size_t length =
        std::strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    ASSERT_EQ(render(t), std::string(expected, length)) << "t=" << t;
  }
}

TEST(CurrentHttpDate, IsTheDateOfTheCurrentSecond) {
  const std::time_t before = std::time(nullptr);
  const std::string_view now = currentHttpDate();
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(now.size(), kHttpDateLength);
  // The clock read may be a coarse one, up to a tick behind std::time.
  bool matched = false;
  for (std::time_t t = before - 1; t <= after; ++t) matched = matched || now == render(t);
  EXPECT_TRUE(matched) << now;
}

}  // namespace
}  // namespace http_server
