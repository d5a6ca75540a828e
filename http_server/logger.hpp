// The log on standard error: each entry one line "YYYY/MM/DD HH:MM:SS message"
// in local time, with no prefix and no level, written whole in one write under
// a lock so that lines from different threads never interleave.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace http_server {

/// The full line for `message` stamped with local time `t`: a line feed is
/// added only when the message does not already end with one.
std::string formatLogLine(std::time_t t, std::string_view message);

/// Writes one log line stamped with the current local time.
void logLine(std::string_view message);

/// Writes one log line, then ends the process with exit status 1.
[[noreturn]] void logFatal(std::string_view message);

}  // namespace http_server
