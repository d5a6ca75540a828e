#include "http_server/exchange.hpp"

#include "http_server/router.hpp"

namespace http_server {

Exchange::Exchange(const Request& request, Response& response)
    : response_(response),
      body_(request.framing, request.contentLength),
      // Framed two ways, a body may end elsewhere for something in between,
      // so what follows it cannot be trusted; the preface is no HTTP/1 peer.
      closing_(request.ambiguousFraming || request.preface) {
  response_.reset(request);
}

std::uint64_t Exchange::run(const Request& request) {
  if (request.expect == Expectation::Failed) {
    response_.setHeader("Connection", "close");
    response_.setStatus(417);
    return planReadOff();
  }
  // The handler never reads the body, so no interim 100 is sent, and a
  // client waiting for one must not have its body taken for a request.
  if (request.expect == Expectation::Continue) closing_ = true;
  const Route chosen = route(request, response_.scratch());
  if (chosen.kind == Route::Kind::RunHandler) {
    chosen.handler(response_, request);
    return planReadOff();
  }
  writeRouteAnswer(chosen, response_, request);
  if (chosen.kind == Route::Kind::OptionsAsterisk && request.hasBody()) {
    // Its body is read off first, up to one byte past what it may hold.
    optionsBody_ = readingOff_ = true;
    return kMaxOptionsBody + 1;
  }
  return planReadOff();
}

std::uint64_t Exchange::planReadOff() {
  framing_ = frameResponse(response_, closing_);
  if (!framing_.readOffBody) return 0;
  if (body_.knownRemaining() >= static_cast<std::int64_t>(kMaxReadOff)) {
    tooLarge_ = true;
    return 0;
  }
  readingOff_ = true;
  return body_.payload() + kMaxReadOff + 1;
}

Ending Exchange::finish(bool readFailed, std::string_view unread, std::string_view date, std::string& out) {
  const bool failed = readFailed || body_.malformed();
  bool linger = false;
  BodyFate fate = BodyFate::Done;
  if (optionsBody_) {
    if (body_.payload() > kMaxOptionsBody) {
      response_.setHeader("Connection", "close");
      linger = true;
    }
    framing_ = frameResponse(response_, closing_);
    if (framing_.readOffBody && failed) fate = BodyFate::Failed;
  } else if (tooLarge_) {
    fate = BodyFate::TooLarge;
  } else if (readingOff_) {
    fate = failed ? BodyFate::Failed : body_.done() ? BodyFate::Done : BodyFate::TooLarge;
  }
  settleFraming(framing_, response_, fate);
  appendResponse(response_, framing_, date, out);
  response_.shed();
  if (!framing_.close) return Ending::KeepOpen;

  // A body still on its way when the connection ends is left unread behind
  // a half-close, where a plain close would answer it with a reset that may
  // destroy the answer before the client has read it.
  if (!body_.done()) body_.consume(unread, UINT64_MAX);
  return linger || fate == BodyFate::TooLarge || !body_.done() ? Ending::Linger : Ending::Close;
}

}  // namespace http_server
