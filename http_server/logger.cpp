#include "http_server/logger.hpp"

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "http_server/console_stream.hpp"

namespace http_server {
namespace {

// The one platform-dependent part: the broken-down local time of `t`, read
// with the thread-safe call each platform offers.
std::tm localTime(std::time_t t) {
  std::tm parts{};
#if defined(_WIN32)
  localtime_s(&parts, &t);
#else
  localtime_r(&t, &parts);
#endif
  return parts;
}

// Appends `value` zero-padded to at least `width` digits.
void appendPadded(std::string& out, int value, int width) {
  char digits[16];
  char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  for (auto length = end - digits; length < width; ++length) out.push_back('0');
  out.append(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace

std::string formatLogLine(std::time_t t, std::string_view message) {
  const std::tm local = localTime(t);
  std::string line;
  line.reserve(20 + message.size() + 1);
  appendPadded(line, local.tm_year + 1900, 4);
  line.push_back('/');
  appendPadded(line, local.tm_mon + 1, 2);
  line.push_back('/');
  appendPadded(line, local.tm_mday, 2);
  line.push_back(' ');
  appendPadded(line, local.tm_hour, 2);
  line.push_back(':');
  appendPadded(line, local.tm_min, 2);
  line.push_back(':');
  appendPadded(line, local.tm_sec, 2);
  line.push_back(' ');
  line.append(message);
  if (!message.ends_with('\n')) line.push_back('\n');
  return line;
}

void logLine(std::string_view message) {
  static std::mutex lock;
  const std::string line = formatLogLine(std::time(nullptr), message);
  const std::lock_guard<std::mutex> hold(lock);
  writeStandardStream(2, line);
}

void logFatal(std::string_view message) {
  logLine(message);
  // Every line has already gone out in its own write; there is no buffer to flush.
  std::_Exit(1);
}

}  // namespace http_server
