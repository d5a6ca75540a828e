#include "http_server/logger.hpp"

#include <charconv>
#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "http_server/line_stream.hpp"

namespace http_server {
namespace {

// The platform-dependent part: the broken-down local time of `t`, read with
// the thread-safe call each platform offers (and the zone loaded for it, in
// loadLocalTimeZone).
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

void loadLocalTimeZone() {
#if defined(_WIN32)
  _tzset();
#else
  tzset();
#endif
}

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

// Lines go out whole and in order through standard error's stream, whose
// pen is the logger's lock.
void logLine(std::string_view message) { logStream().writeAndWait(formatLogLine(std::time(nullptr), message)); }

void logFatal(std::string_view message) {
  // The process ends only once this line, and every line before it, is out.
  logStream().writeAndWait(formatLogLine(std::time(nullptr), message));
#if defined(_WIN32)
  // _Exit ends in ExitProcess, which stops the other threads wherever they
  // are and then runs the libraries' detach code; if the console's thread
  // was stopped holding a lock that code takes (the heap's, the threads
  // library's), the process never ends. TerminateProcess runs no such code.
  TerminateProcess(GetCurrentProcess(), 1);
#endif
  std::_Exit(1);
}

}  // namespace http_server
