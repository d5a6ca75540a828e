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

/// Loads the local time zone for the stamps; called once at start-up, while
/// descriptors are still to spare. Left to the first stamp, the zone would be
/// loaded whenever that comes, and on a system that reads it from a file a
/// moment with no descriptor left would make every stamp UTC for good.
void loadLocalTimeZone();

/// Writes one log line stamped with the current local time, and returns once
/// it is out: for a thread that runs no event loop. A loop's own lines go
/// out at the end of its turn, like its console lines (console.hpp).
void logLine(std::string_view message);

/// Writes one log line, waits until it is out, then ends the process with
/// exit status 1.
[[noreturn]] void logFatal(std::string_view message);

}  // namespace http_server
