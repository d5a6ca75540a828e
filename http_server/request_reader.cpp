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
  if (scanner_.requestLine().length == 0) {
    // The request line is judged as soon as it is whole. The bytes that
    // complete it mostly hold the whole head, which is then parsed at once,
    // without a search for its end first.
    const HeadScanner::Result line = scanner_.scanRequestLine(view);
    if (line.state == HeadScanner::State::Rejected) return {State::Rejected, line.rejection};
    if (scanner_.requestLine().length == 0) return needMore(view, ended);
    const WholeHead whole = parseWholeHead(bytes, scanner_.requestLine(), request, headers);
    if (whole.length != 0) return parsed(whole.rejection, whole.length, request);
  }
  const HeadScanner::Result head = scanner_.scan(view);
  if (head.state == HeadScanner::State::NeedMore) return needMore(view, ended);
  if (head.state == HeadScanner::State::Rejected) return {State::Rejected, head.rejection};
  const Rejection r = parseHead(bytes.first(head.headLength), scanner_.requestLine(), request, headers);
  return parsed(r, head.headLength, request);
}

RequestReader::Result RequestReader::needMore(std::string_view bytes, bool ended) {
  if (!ended) return {State::NeedMore};
  const Rejection cut = HeadScanner::cutOff(bytes);
  if (cut == Rejection::None) return {State::Ended};
  return {State::Rejected, cut};
}

RequestReader::Result RequestReader::parsed(Rejection rejection, std::size_t headLength, const Request& request) {
  if (rejection != Rejection::None) return {State::Rejected, rejection};
  lastWasPost_ = request.method == "POST";
  return {State::Parsed, Rejection::None, skip_, headLength};
}

void RequestReader::next() { restart({true, lastWasPost_}); }

void RequestReader::restart(Rules rules) {
  scanner_.reset();
  skip_ = 0;
  started_ = false;
  reused_ = rules.reused;
  afterPost_ = rules.afterPost;
  lastWasPost_ = false;
}

}  // namespace http_server
