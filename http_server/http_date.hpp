// The IMF-fixdate form of a moment ("Sun, 06 Nov 1994 08:49:37 GMT"), and a
// per-thread cache so that a busy thread renders it at most once a second.
#pragma once

#include <ctime>
#include <string_view>

namespace http_server {

inline constexpr std::size_t kHttpDateLength = 29;

/// Writes the IMF-fixdate for `t` (seconds since the epoch, UTC) into out[0..29).
void formatHttpDate(std::time_t t, char* out);

/// The current time as IMF-fixdate. The view stays valid on this thread until
/// the next call; it is re-rendered only when the second has changed.
std::string_view currentHttpDate();

}  // namespace http_server
