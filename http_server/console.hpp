// Standard output as the console sees it: unbuffered, each line one whole
// write, in the order the lines were written, and never a wait on an event
// loop's thread. A line that the stream cannot take at once (a full pipe, a
// paused terminal) is queued and written by the console's own thread as soon
// as the stream takes it; the answer that wrote it waits for that, and only
// that answer.
#pragma once

#include <string_view>

namespace http_server {

/// Writes `line` to standard output as one whole write, after every line
/// written before it. Never waits: a line the stream cannot take now is
/// queued, and the answer being built on this thread then leaves only once
/// its line is out. Failures are ignored: a closed or broken standard output
/// never stops a response.
void consoleWrite(std::string_view line);

}  // namespace http_server
