#include "http_server/request_reader.hpp"

#include <string_view>

namespace http_server {

namespace {
// On a connection in use, a peer that leaves before this many bytes of its
// next request have come is only closing, not sending a broken request.
constexpr std::size_t kReusedMinimum = 4;
}  // namespace

RequestReader::Result RequestReader::read(std::span<char> buffered, bool ended, Request& request,
                                          std::vector<Header>& headers) {
  if (!started_) {
    if (reused_ && buffered.size() < kReusedMinimum) return {ended ? State::Ended : State::NeedMore};
    // Old clients end a POST body with a line break that no length counts.
    const std::string_view first(buffered.data(), buffered.size() < kReusedMinimum ? buffered.size() : kReusedMinimum);
    skip_ = afterPost_ ? leadingLineBreaks(first) : 0;
    started_ = true;
  }
  const std::span<char> bytes = buffered.subspan(skip_);
  const std::string_view view(bytes.data(), bytes.size());
  const HeadScanner::Result head = scanner_.scan(view);
  switch (head.state) {
    case HeadScanner::State::NeedMore: {
      if (!ended) return {State::NeedMore};
      const Rejection cut = HeadScanner::cutOff(view);
      if (cut == Rejection::None) return {State::Ended};
      return {State::Rejected, cut};
    }
    case HeadScanner::State::Rejected:
      return {State::Rejected, head.rejection};
    case HeadScanner::State::Complete:
      break;
  }
  if (const Rejection r = parseHead(bytes.first(head.headLength), scanner_.requestLine(), request, headers); r != Rejection::None)
    return {State::Rejected, r};
  lastWasPost_ = request.method == "POST";
  return {State::Parsed, Rejection::None, skip_, head.headLength};
}

void RequestReader::next() {
  scanner_.reset();
  skip_ = 0;
  started_ = false;
  reused_ = true;
  afterPost_ = lastWasPost_;
}

}  // namespace http_server
