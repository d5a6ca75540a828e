// How the process's memory goes back to the system. A slow, huge or
// pipelined request may take megabytes for a moment (a long head, a long
// redirect, answers its client does not read); once it is gone, the process
// must shrink back to its resting size rather than keep that memory free
// inside the allocator.
#pragma once

namespace http_server {

/// Large blocks come straight from the system and go straight back when
/// freed. Called once at start-up, before any thread starts.
void setProcessMemoryPolicy();

}  // namespace http_server
