#include "http_server/http_date.hpp"

#include <cstdint>
#include <limits>

#if defined(__linux__)
#include <time.h>
#endif

namespace http_server {
namespace {

constexpr char kWeekdays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// The proleptic Gregorian date of `days` since 1970-01-01, counted in 400-year
// eras of 146,097 days that start on 1 March, so that the leap day falls at the
// end of each era-year and needs no special case.
CivilDate civilFromDays(std::int64_t days) {
  days += 719468;  // days from 0000-03-01 to 1970-01-01
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<std::uint64_t>(days - era * 146097);  // 0..146096
  const std::uint64_t yearOfEra =  // 0..399
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::uint64_t dayOfYear =  // 0..365, counted from 1 March
      dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::uint64_t marchMonth = (5 * dayOfYear + 2) / 153;  // 0..11, 0 = March
  const auto day = static_cast<unsigned>(dayOfYear - (153 * marchMonth + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(marchMonth < 10 ? marchMonth + 3 : marchMonth - 9);
  const std::int64_t year =
      static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

char* putDigits(char* out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

char* putText(char* out, const char* text, int length) {
  for (int i = 0; i < length; ++i) *out++ = text[i];
  return out;
}

// The one platform-dependent part: a cheap read of the wall clock, in whole
// seconds. Linux's coarse clock is read without a system call and is at most
// one timer tick behind; elsewhere std::time serves.
std::time_t wallClockSeconds() {
#if defined(__linux__) && defined(CLOCK_REALTIME_COARSE)
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0) return now.tv_sec;
#endif
  return std::time(nullptr);
}

}  // namespace

void formatHttpDate(std::time_t t, char* out) {
  const auto seconds = static_cast<std::int64_t>(t);
  std::int64_t days = seconds / 86400;
  std::int64_t secondOfDay = seconds % 86400;
  if (secondOfDay < 0) {  // before the epoch: floor, not truncation
    secondOfDay += 86400;
    --days;
  }
  const CivilDate date = civilFromDays(days);
  // 1970-01-01 was a Thursday; the modulo is kept non-negative for earlier days.
  const auto weekday = static_cast<std::size_t>(((days % 7) + 11) % 7);
  const auto hms = static_cast<std::uint64_t>(secondOfDay);
  // Years outside 0000..9999 have no IMF-fixdate form; only their last four digits are kept.
  const auto year = static_cast<std::uint64_t>(((date.year % 10000) + 10000) % 10000);

  char* p = out;
  p = putText(p, kWeekdays[weekday], 3);
  p = putText(p, ", ", 2);
  p = putDigits(p, date.day, 2);
  *p++ = ' ';
  p = putText(p, kMonths[date.month - 1], 3);
  *p++ = ' ';
  p = putDigits(p, year, 4);
  *p++ = ' ';
  p = putDigits(p, hms / 3600, 2);
  *p++ = ':';
  p = putDigits(p, hms / 60 % 60, 2);
  *p++ = ':';
  p = putDigits(p, hms % 60, 2);
  putText(p, " GMT", 4);
}

std::string_view currentHttpDate() {
  struct Cache {
    std::time_t second = std::numeric_limits<std::time_t>::min();
    char text[kHttpDateLength] = {};
  };
  thread_local Cache cache;

  const std::time_t now = wallClockSeconds();
  if (now != cache.second) {
    formatHttpDate(now, cache.text);
    cache.second = now;
  }
  return {cache.text, kHttpDateLength};
}

}  // namespace http_server
