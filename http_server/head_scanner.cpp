#include "http_server/head_scanner.hpp"

#include <cstring>

namespace http_server {

namespace {

// Whether the last line of `bytes` is empty, a line end after a line end.
bool endsWithEmptyLine(std::string_view bytes) {
  const std::size_t n = bytes.size();
  if (n < 2 || bytes[n - 1] != '\n') return false;
  return bytes[n - 2] == '\n' || (n >= 3 && bytes[n - 2] == '\r' && bytes[n - 3] == '\n');
}

}  // namespace

// A line ends in "\n" or "\r\n"; an empty line is a line end right at the
// start of a line. The search stops at the limit, so a head that does not
// end there is found too large however many bytes are behind it.
HeadScanner::Result HeadScanner::scan(std::string_view buffered) {
  const std::size_t size = buffered.size();
  // A head mostly comes whole, alone or with whole ones behind it: the bytes
  // end with an empty line, after the request line since a line end comes
  // before it. The parser, which reads the head line by line anyway, finds
  // which empty line is the head's; no search is needed.
  if (size <= kHeadLimit && endsWithEmptyLine(buffered)) return {State::Complete, size};
  const std::size_t end = size < kHeadLimit ? size : kHeadLimit;
  const char* const data = buffered.data();
  std::size_t lineStart = lineStart_;
  // No new bytes may also mean no bytes at all, and no buffer to search.
  for (std::size_t at = scanned_; at < end;) {
    const void* const nl = std::memchr(data + at, '\n', end - at);
    if (!nl) break;
    const std::size_t pos = static_cast<std::size_t>(static_cast<const char*>(nl) - data);
    at = pos + 1;
    if (requestLineLength_ == 0) {
      requestLineLength_ = at;
    } else if (pos == lineStart || (pos == lineStart + 1 && data[lineStart] == '\r')) {
      return {State::Complete, at};
    }
    lineStart = at;
  }
  scanned_ = end;
  lineStart_ = lineStart;
  return {size >= kHeadLimit ? State::TooLarge : State::NeedMore};
}

}  // namespace http_server
