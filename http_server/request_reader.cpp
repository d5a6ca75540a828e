#include "http_server/request_reader.hpp"

#include "http_server/request_parser.hpp"

namespace http_server {

namespace {
// On a connection in use, a peer that leaves before this many bytes of its
// next request have come is only closing, not sending a broken request.
constexpr std::size_t kReusedMinimum = 4;
}  // namespace

std::size_t leadingLineBreaks(std::string_view bytes) {
  std::size_t n = 0;
  while (n < 4 && n < bytes.size() && (bytes[n] == '\r' || bytes[n] == '\n')) ++n;
  return n;
}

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
  if (head.state == HeadScanner::State::Complete) {
    const ParsedHead parsed = parseHead(bytes.first(head.length), request, headers);
    if (parsed.rejection != Rejection::None) return {State::Rejected, parsed.rejection};
    lastWasPost_ = request.method == "POST";
    return {State::Parsed, Rejection::None, skip_, parsed.length};
  }
  // A request line is judged as soon as it has come: a bad one is answered
  // without waiting for headers that may never come.
  if (!lineJudged_ && scanner_.requestLineLength() != 0) {
    lineJudged_ = true;
    const Rejection r = checkRequestLine(view.substr(0, scanner_.requestLineLength()));
    if (r != Rejection::None) return {State::Rejected, r};
  }
  if (head.state == HeadScanner::State::TooLarge) return {State::Rejected, Rejection::HeaderTooLarge};
  if (!ended) return {State::NeedMore};
  // The peer has ended its side: before any byte of a request it is leaving,
  // after one it cut its request off.
  if (view.empty()) return {State::Ended};
  return {State::Rejected, Rejection::BadRequest};
}

void RequestReader::next() { restart({true, lastWasPost_}); }

void RequestReader::restart(Rules rules) {
  scanner_.reset();
  skip_ = 0;
  started_ = false;
  lineJudged_ = false;
  reused_ = rules.reused;
  afterPost_ = rules.afterPost;
  lastWasPost_ = false;
}

}  // namespace http_server
