#include "http_server/console.hpp"

#include <mutex>

#if defined(_WIN32)
#include <windows.h>

#include <algorithm>
#include <cstddef>
#else
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace http_server {

#if defined(_WIN32)

// WriteFile on the stream's handle sends the bytes as they are: no carriage
// return is put before a line feed, unlike a text-mode C runtime descriptor.
void writeStandardStream(int fd, std::string_view bytes) {
  const HANDLE stream = GetStdHandle(fd == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  if (stream == nullptr || stream == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(stream, bytes.data(), chunk, &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

#else

// A descriptor that a parent left non-blocking answers EAGAIN when its pipe
// is full; waiting for room keeps the line instead of dropping it. EPIPE and
// EBADF end the write silently (SIGPIPE is ignored process-wide).
void writeStandardStream(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd wait{fd, POLLOUT, 0};
      if (::poll(&wait, 1, -1) < 0 && errno != EINTR) return;
      continue;
    }
    return;
  }
}

#endif

void consoleWrite(std::string_view line) {
  static std::mutex lock;
  const std::lock_guard<std::mutex> hold(lock);
  writeStandardStream(1, line);
}

}  // namespace http_server
