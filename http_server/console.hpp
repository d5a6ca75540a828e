// Standard output as the console sees it: unbuffered, each line one whole
// write made under a lock, so lines from concurrent requests never mix. Also
// the one place that knows how to write whole to a standard stream on each
// platform, which the logger uses for standard error.
#pragma once

#include <string_view>

namespace http_server {

/// Writes `line` to standard output in a single write call (retried only for
/// the part a short write left over). Failures are ignored: a closed or broken
/// standard output never stops a response. A full pipe blocks the caller.
void consoleWrite(std::string_view line);

/// Writes all of `bytes` to standard output (`fd` 1) or standard error (`fd` 2)
/// with the policy of consoleWrite (one write, the rest after a short write,
/// waiting while the stream is full, failures ignored) but no lock: the caller
/// holds the lock that keeps its lines whole.
void writeStandardStream(int fd, std::string_view bytes);

}  // namespace http_server
