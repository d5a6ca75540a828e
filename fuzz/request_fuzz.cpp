// Fuzzes what a connection does with the bytes it reads, through the very
// code the connection runs: the RequestReader finds and parses each head of
// a stream of pipelined requests, an Exchange answers it, and its body is
// read off through the exchange the way the connection reads it off.
//
// The same stream is fed whole, in pieces whose sizes are drawn from the
// input's own bytes, and (when short) one byte at a time, as reads from a
// socket might deliver it. Every feeding must give the same sequence of
// outcomes, byte for byte, responses included. Each outcome must also hold up
// on its own: a head ends at its first empty line and within the limit, no
// view of the request leaves its head, a body takes no byte of the next
// request, a redirect names a canonical path, and the greeting goes out with
// its length.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http_server/body_decoder.hpp"
#include "http_server/exchange.hpp"
#include "http_server/path.hpp"
#include "http_server/request_reader.hpp"
#include "http_server/router.hpp"

namespace {

using namespace http_server;

constexpr std::string_view kGreeting = "Welcome homepage";
// A fixed Date, so that responses compare byte for byte across feedings.
constexpr std::string_view kDate = "Thu, 01 Jan 1970 00:00:00 GMT";
// Streams up to this size are also fed one byte at a time.
constexpr std::size_t kMaxBytewise = 4096;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "request_fuzz: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// Whether the handler ran for the request being answered.
bool greeted = false;
void greet(ResponseWriter& w, const Request&) {
  w.write(kGreeting);
  greeted = true;
}

// Hands out the stream piece by piece, like reads from a socket: all at once,
// one byte at a time, or in sizes drawn by a generator seeded from the input.
class Feed {
 public:
  enum class Mode { Whole, Bytewise, Drawn };
  Feed(std::string_view stream, Mode mode, std::uint64_t seed) : stream_(stream), mode_(mode), state_(seed | 1) {}

  /// Appends the next piece to `buffer`; false once the stream has ended.
  bool readMore(std::string& buffer) {
    if (at_ == stream_.size()) return false;
    std::size_t n = stream_.size() - at_;
    if (mode_ == Mode::Bytewise) n = 1;
    if (mode_ == Mode::Drawn) n = std::min(n, draw());
    buffer.append(stream_.substr(at_, n));
    at_ += n;
    return true;
  }

 private:
  // Mostly tiny pieces, which split tokens and line ends, and now and then
  // a larger one, which puts a whole request and part of the next together.
  std::size_t draw() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    const std::uint64_t r = state_ >> 8;
    switch (r % 4) {
      case 0:
      case 1: return 1 + (r >> 2) % 4;
      case 2: return 1 + (r >> 2) % 64;
      default: return 1 + (r >> 2) % 2048;
    }
  }

  std::string_view stream_;
  std::size_t at_ = 0;
  Mode mode_;
  std::uint64_t state_;
};

// Where the head that starts `buffer` must end, found without the scanner:
// just past the first empty line ("\n" or "\r\n") after the request line, or
// 0 when there is none yet.
std::size_t firstHeadEnd(std::string_view buffer) {
  std::size_t lineStart = buffer.find('\n');
  if (lineStart == std::string_view::npos) return 0;
  ++lineStart;
  for (;;) {
    const std::size_t nl = buffer.find('\n', lineStart);
    if (nl == std::string_view::npos) return 0;
    const std::string_view line = buffer.substr(lineStart, nl - lineStart);
    if (line.empty() || line == "\r") return nl + 1;
    lineStart = nl + 1;
  }
}

bool within(std::string_view view, std::span<const char> bytes) {
  return view.empty() || (view.data() >= bytes.data() && view.data() + view.size() <= bytes.data() + bytes.size());
}

// What the reader hands back must be views of the head it read, with header
// values that start with no blank and hold no line end.
void checkRequest(const Request& req, std::span<const char> head) {
  check(within(req.method, head) && within(req.target, head) && within(req.path, head) &&
            within(req.query, head) && within(req.host, head),
        "a request view points outside its head");
  check(!req.method.empty() && req.method.data() == head.data(), "the method is not the head's first bytes");
  check(req.path.empty() || within(req.path, {req.target.data(), req.target.size()}), "the path is not part of the target");
  for (const Header& h : req.headers) {
    check(within(h.name, head) && within(h.value, head), "a header view points outside its head", h.name);
    check(!h.name.empty() && h.name.find(':') == std::string_view::npos, "a header name is empty or holds a colon", h.name);
    check(h.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos, "a header value holds CR, LF or NUL", h.value);
    // Only an empty continuation line, joined by its single space, may
    // leave a space at the end.
    check(h.value.empty() || (h.value.front() != ' ' && h.value.front() != '\t' && h.value.back() != '\t'),
          "a header value is not trimmed", h.value);
  }
  check(req.framing != BodyFraming::ContentLength || req.contentLength > 0, "a Content-Length body of zero bytes");
  check(req.framing != BodyFraming::Chunked || req.versionAtLeast(1, 1), "a chunked body before HTTP/1.1");
}

// A Location must be a canonical path, then an optional query, in bytes that
// may stand in a header value's URI: nothing at or below the space, no DEL,
// nothing above ASCII.
void checkLocation(std::string_view location) {
  for (const char c : location) {
    const auto byte = static_cast<unsigned char>(c);
    check(byte > 0x20 && byte < 0x7f, "a Location holds a byte no URI may hold raw", location);
  }
  const std::string_view path = location.substr(0, location.find('?'));
  std::string scratch;
  check(canonicalPath(path, scratch) == path, "a redirect's Location is not a canonical path", location);
}

void checkResponse(std::string_view response, bool greeting, bool head) {
  check(response.starts_with("HTTP/1.1 ") || response.starts_with("HTTP/1.0 "), "a response without an HTTP/1.x status line", response);
  const std::size_t headEnd = response.find("\r\n\r\n");
  check(headEnd != std::string_view::npos, "a response head without its empty line", response);
  const std::string_view responseHead = response.substr(0, headEnd + 2);
  for (std::size_t nl = responseHead.find('\n'); nl != std::string_view::npos; nl = responseHead.find('\n', nl + 1))
    check(responseHead[nl - 1] == '\r', "a response head line without CR LF", response);
  if (!greeting) return;
  check(response.starts_with("HTTP/1.1 200 OK\r\n") || response.starts_with("HTTP/1.0 200 OK\r\n"), "the greeting is not 200 OK", response);
  check(responseHead.find("\r\nContent-Length: 16\r\n") != std::string_view::npos, "the greeting without Content-Length: 16", response);
  if (!head) check(response.ends_with(std::string("\r\n\r\n").append(kGreeting)), "the greeting's body is not the greeting", response);
  if (head) check(response.size() == headEnd + 4, "a HEAD response with a body", response);
}

// The body bytes a request took from the stream.
struct Dropped {
  std::uint64_t count = 0;
  char last = 0;
};

// Reads a body off as the connection does: the bytes right after the head
// are decoded and dropped, reading more while the body wants more and the
// budget allows; bytes past the body's end stay for the next request. False
// when the stream ended first.
bool readOff(std::string& in, Feed& feed, BodyDecoder& body, std::size_t bodyStart, std::uint64_t budget,
             Dropped& dropped) {
  for (;;) {
    const std::string_view offered = std::string_view(in).substr(bodyStart);
    const BodyDecoder::Result result = body.consume(offered, budget);
    check(result.consumed <= offered.size(), "the body decoder consumed more than it was given");
    check(body.payload() <= budget, "the body decoder went past its payload budget");
    if (result.consumed > 0) dropped.last = offered[result.consumed - 1];
    dropped.count += result.consumed;
    in.erase(bodyStart, result.consumed);
    if (result.state != BodyDecoder::State::NeedMore || body.payload() >= budget) return true;
    if (!feed.readMore(in)) return false;
  }
}

std::string describe(const Request& req) {
  std::string s = "accepted: ";
  for (const std::string_view part : {req.method, req.target, req.path, req.query, req.host}) {
    s.append(part);
    s.push_back('|');
  }
  s += std::to_string(req.versionMajor) + "." + std::to_string(req.versionMinor);
  s += " framing " + std::to_string(static_cast<int>(req.framing)) + " length " + std::to_string(req.contentLength);
  s += " expect " + std::to_string(static_cast<int>(req.expect));
  for (const bool flag : {req.hasHost, req.asteriskTarget, req.authorityTarget, req.preface, req.wantsClose,
                          req.wantsKeepAlive, req.ambiguousFraming})
    s.push_back(flag ? '1' : '0');
  for (const Header& h : req.headers) s.append(" [").append(h.name).append(": ").append(h.value).append("]");
  return s;
}

// The value of the header line `name` in a response head, or "".
std::string_view headerIn(std::string_view response, std::string_view name) {
  const std::string_view head = response.substr(0, response.find("\r\n\r\n"));
  const std::string marker = "\r\n" + std::string(name) + ": ";
  const std::size_t at = head.find(marker);
  if (at == std::string_view::npos) return {};
  const std::string_view rest = head.substr(at + marker.size());
  return rest.substr(0, rest.find("\r\n"));
}

// Serves one connection over the stream as `feed` delivers it and returns
// what happened to each request, in order.
std::vector<std::string> serve(Feed feed) {
  std::vector<std::string> outcomes;
  std::string in;  // the connection's read buffer; growing it moves its bytes
  std::size_t base = 0;  // stream offset of in[0]
  std::vector<Header> headers;
  Response response;
  RequestReader reader;
  for (;;) {
    // The head, by the reading rules of a connection.
    Request req;
    RequestReader::Result head = reader.read(std::span<char>(in.data(), in.size()), false, req, headers);
    while (head.state == RequestReader::State::NeedMore) {
      const bool ended = !feed.readMore(in);
      head = reader.read(std::span<char>(in.data(), in.size()), ended, req, headers);
    }
    if (head.state == RequestReader::State::Ended) {
      outcomes.push_back("end");
      return outcomes;
    }
    if (head.state == RequestReader::State::Rejected) {
      check(head.rejection != Rejection::None, "a rejected head without a rejection");
      outcomes.push_back("rejected " + std::to_string(static_cast<int>(head.rejection)) + " at " + std::to_string(base));
      return outcomes;
    }
    // The head starts after the line breaks skipped in front of it; the
    // request views it in place.
    const std::size_t skip = head.skip;
    check(skip <= 4, "more than four line breaks skipped before a head");
    base += skip;
    const std::size_t headLength = head.headLength;
    check(skip + headLength <= in.size() && headLength <= kHeadLimit, "the head runs past the buffer or the limit");
    const std::string_view headView = std::string_view(in).substr(skip, headLength);
    check(headView.ends_with("\n\n") || headView.ends_with("\n\r\n"), "the head does not end in an empty line", headView);
    check(headLength == firstHeadEnd(std::string_view(in).substr(skip)), "the head does not end at its first empty line", headView);
    checkRequest(req, {in.data() + skip, headLength});
    std::string outcome = describe(req) + " head " + std::to_string(base) + "+" + std::to_string(headLength);

    // The exchange. The request's views are used only up to its run():
    // reading off the body may move the buffer.
    const bool isHead = req.isHead();
    const bool isConnect = req.method == "CONNECT";
    const BodyFraming framing = req.framing;
    const std::uint64_t contentLength = req.contentLength;
    Exchange exchange(req, response);
    greeted = false;
    const std::uint64_t budget = exchange.run(req);
    const bool greeting = greeted;
    Dropped dropped;
    const std::size_t bodyStart = skip + headLength;
    const bool readFailed = budget != 0 && !readOff(in, feed, exchange.body(), bodyStart, budget, dropped);
    const bool readOffDone = exchange.body().done();  // before a closing answer looks at the rest
    std::string answer;
    const Ending ending = exchange.finish(readFailed, std::string_view(in).substr(bodyStart), kDate, answer);

    checkResponse(answer, greeting, isHead);
    check(!answer.starts_with("HTTP/1.1 404") && !answer.starts_with("HTTP/1.0 404"),
          "a request that the \"/\" subtree does not match", answer);
    if (const std::string_view location = headerIn(answer, "Location"); !location.empty()) {
      checkLocation(location);
      if (isConnect) check(location == "/", "a CONNECT redirect not to \"/\"", location);
    }
    // A body read off to its end took exactly its own bytes: its length, or
    // chunks up to the empty line that ends the trailer section.
    if (readOffDone && framing == BodyFraming::ContentLength)
      check(dropped.count == contentLength, "a Content-Length body took other than its length");
    if (readOffDone && framing == BodyFraming::Chunked)
      check(dropped.count >= 5 && dropped.last == '\n', "a chunked body did not end with a line end");
    outcome += " body to " + std::to_string(base + headLength + dropped.count);
    // Whether a closing connection lingers depends on how much of the body
    // has come by then, which is the one thing that may differ by feeding.
    outcome += ending == Ending::KeepOpen ? " keep\n" : " close\n";
    outcomes.push_back(outcome.append(answer));
    in.erase(0, bodyStart);
    base += headLength + dropped.count;
    if (ending != Ending::KeepOpen) return outcomes;
    reader.next();
  }
}

std::string joined(const std::vector<std::string>& outcomes) {
  std::string s;
  for (const std::string& o : outcomes) s.append(o).append("\n----\n");
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  registerRoute("/", greet);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  std::uint64_t seed = 1469598103934665603ULL;  // FNV-1a of the input
  for (const char c : stream) seed = (seed ^ static_cast<unsigned char>(c)) * 1099511628211ULL;

  const std::vector<std::string> whole = serve(Feed(stream, Feed::Mode::Whole, seed));
  const std::vector<std::string> drawn = serve(Feed(stream, Feed::Mode::Drawn, seed));
  if (drawn != whole) fail("fed in pieces, the stream gives other outcomes than fed whole", joined(whole) + "==== in pieces:\n" + joined(drawn));
  if (size <= kMaxBytewise) {
    const std::vector<std::string> bytewise = serve(Feed(stream, Feed::Mode::Bytewise, seed));
    if (bytewise != whole) fail("fed byte by byte, the stream gives other outcomes than fed whole", joined(whole) + "==== byte by byte:\n" + joined(bytewise));
  }
  return 0;
}
