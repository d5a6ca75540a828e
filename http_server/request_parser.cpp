#include "http_server/request_parser.hpp"

#include <bit>
#include <cstring>

#include "http_server/bytes.hpp"
#include "http_server/request_target.hpp"

namespace http_server {

namespace {

// Byte classes of the request head, one table of flags:
//   kToken   tchar of RFC 9110: ALPHA DIGIT ! # $ % & ' * + - . ^ _ ` | ~
//   kCtl     not allowed anywhere in a request-target: 0x00-0x20 and 0x7F
//   kValue   allowed in a header value: HTAB, 0x20-0x7E, 0x80-0xFF
//   kHost    allowed in a Host value: ALPHA DIGIT ! $ % & ' ( ) * + , - . : ; = [ ] _ ~
//   kBlank   SP HTAB
enum : std::uint8_t { kToken = 1, kCtl = 2, kValue = 4, kHost = 8, kBlank = 16 };

constexpr ByteClasses makeClasses() {
  ByteClasses t{};
  for (int c = 0; c < 256; ++c) {
    if (isAsciiAlpha(c) || isAsciiDigit(c)) t[c] |= kToken | kHost;
    if (c <= 0x20 || c == 0x7f) t[c] |= kCtl;
    if (c == '\t' || (c >= 0x20 && c != 0x7f)) t[c] |= kValue;
  }
  addToClass(t, "!#$%&'*+-.^_`|~", kToken);
  addToClass(t, "!$%&'()*+,-.:;=[]_~", kHost);
  addToClass(t, " \t", kBlank);
  return t;
}
constexpr ByteClasses kClass = makeClasses();

inline bool is(char c, std::uint8_t flag) { return inClass(kClass, c, flag); }

// HTTP-version = "HTTP/" DIGIT "." DIGIT, in the eight bytes at `v`.
bool parseVersion(const char* v, Request& req) {
  if (std::memcmp(v, "HTTP/", 5) != 0 || !isAsciiDigit(v[5]) || v[6] != '.' || !isAsciiDigit(v[7])) return false;
  req.versionMajor = v[5] - '0';
  req.versionMinor = v[7] - '0';
  return true;
}

// request-line = method SP request-target SP HTTP-version line-end, where
// the method is a token, the target runs to the next space with no control
// byte in it, and the line ends in CRLF or a bare LF. Read from the first of
// `bytes`, which end in a line end, so that every loop stops inside them.
// Returns where the next line starts, or 0 when this is no request line.
std::size_t parseRequestLine(std::string_view bytes, Request& req) {
  const char* const base = bytes.data();
  std::size_t i = 0;
  while (is(base[i], kToken)) ++i;
  if (i == 0 || base[i] != ' ') return 0;
  req.method = {base, i};
  const std::size_t targetStart = ++i;
  while (!is(base[i], kCtl)) ++i;
  if (i == targetStart || base[i] != ' ') return 0;
  req.target = {base + targetStart, i - targetStart};
  // The space is not the last byte, so one byte at least follows it: the
  // version's eight and the LF are there when nine are.
  const std::size_t version = i + 1;
  if (bytes.size() - version < 9 || !parseVersion(base + version, req)) return 0;
  std::size_t end = version + 8;
  if (base[end] == '\r') ++end;
  if (base[end] != '\n') return 0;
  if (!parseTarget(req.target, req.method == "CONNECT", req)) return 0;
  return end + 1;
}

// Whether every byte of `s` is in class `flag`: four bytes' flags are
// combined before each test.
bool allOfClass(std::string_view s, std::uint8_t flag) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  for (; end - p >= 4; p += 4)
    if (!(kClass[p[0]] & kClass[p[1]] & kClass[p[2]] & kClass[p[3]] & flag)) return false;
  for (; p != end; ++p)
    if (!(kClass[*p] & flag)) return false;
  return true;
}

bool validHost(std::string_view host) { return allOfClass(host, kHost); }

// Content-Length = 1*DIGIT, at most 2^63 - 1. Leading zeros are digits like
// any other, so the length of the text says nothing about the value's size.
bool parseContentLength(std::string_view s, std::uint64_t& out) {
  constexpr std::uint64_t kMax = 0x7fffffffffffffffULL;
  if (s.empty()) return false;
  std::uint64_t n = 0;
  for (char c : s) {
    if (!isAsciiDigit(c)) return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (kMax - digit) / 10) return false;
    n = n * 10 + digit;
  }
  out = n;
  return true;
}

// What the server itself reads from the header lines, noted as each line is
// parsed and judged once all of them are.
struct HeaderFacts {
  std::string_view host, transferEncoding, contentLength, expect;
  std::uint32_t hostCount = 0, transferEncodingCount = 0, contentLengthCount = 0;
  bool contentLengthsDiffer = false;
  bool expectSeen = false;
  bool nameHasSpace = false;
  bool close = false;      // a Connection header lists "close"
  bool keepAlive = false;  // a Connection header lists "keep-alive"
};

// The options of a Connection header that the server acts on. A value is
// trimmed, so one that is a whole option is a list of that option alone,
// as most values are: no list to walk.
void noteConnectionOptions(std::string_view value, HeaderFacts& facts) {
  if (equalsIgnoreCase(value, "keep-alive")) {
    facts.keepAlive = true;
  } else if (equalsIgnoreCase(value, "close")) {
    facts.close = true;
  } else {
    forEachListItem(value, [&facts](std::string_view option) {
      facts.close |= equalsIgnoreCase(option, "close");
      facts.keepAlive |= equalsIgnoreCase(option, "keep-alive");
    });
  }
}

// Notes one of the few headers the server reads itself. A name with a space
// in it is never the header it resembles.
void noteHeader(const Header& h, HeaderFacts& facts) {
  if (equalsIgnoreCase(h.name, "Host")) {
    if (facts.hostCount++ == 0) facts.host = h.value;
  } else if (equalsIgnoreCase(h.name, "Expect")) {
    if (!facts.expectSeen) {
      facts.expectSeen = true;
      facts.expect = h.value;
    }
  } else if (equalsIgnoreCase(h.name, "Connection")) {
    noteConnectionOptions(h.value, facts);
  } else if (equalsIgnoreCase(h.name, "Content-Length")) {
    if (facts.contentLengthCount++ == 0) facts.contentLength = h.value;
    else if (h.value != facts.contentLength) facts.contentLengthsDiffer = true;
  } else if (equalsIgnoreCase(h.name, "Transfer-Encoding")) {
    if (facts.transferEncodingCount++ == 0) facts.transferEncoding = h.value;
  }
}

inline bool isBlank(char c) { return is(c, kBlank); }

// The first byte at or after `i` that no field value may hold. Eight bytes
// are judged at a time for as long as none of them is a control byte or
// DEL, with the usual word tricks: a byte below 0x20 borrows when 0x20 is
// subtracted from it, and DEL becomes zero when XORed with 0x7F; a flag
// can be false only above a true one. A tab among the eight is left to the
// byte loop after them, which takes it.
std::size_t valueEnd(std::string_view head, std::size_t i) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = kOnes * 0x80;
  while (i + 8 <= head.size()) {
    std::uint64_t x;
    std::memcpy(&x, head.data() + i, 8);
    const std::uint64_t notDel = x ^ (kOnes * 0x7F);
    const std::uint64_t stops = (((x - kOnes * 0x20) & ~x) | ((notDel - kOnes) & ~notDel)) & kHigh;
    if (stops == 0) {
      i += 8;
      continue;
    }
    // The lowest flag is a true one: on a little-endian machine it marks
    // the first byte that stops the run.
    if constexpr (std::endian::native == std::endian::little) i += static_cast<std::size_t>(std::countr_zero(stops)) / 8;
    break;
  }
  while (is(head[i], kValue)) ++i;
  return i;
}

// Whether a line end ("\n" or "\r\n") starts at `p`.
inline bool atLineEnd(const char* p) { return *p == '\n' || (*p == '\r' && p[1] == '\n'); }

// field-line = field-name ":" OWS field-value OWS, ending in CRLF or a bare
// LF, read from `pos` in one pass; `pos` then starts the next line. The name
// is a token, except that a space in it is answered apart, after the checks
// that come before it. The bytes end in a line end, and no byte of one is a
// name or value byte, so every loop stops inside them.
bool parseFieldLine(std::string_view head, std::size_t& pos, Header& out, bool& nameHasSpace) {
  const char* const base = head.data();
  std::size_t i = pos;
  for (;;) {
    while (is(base[i], kToken)) ++i;
    if (base[i] != ' ') break;
    nameHasSpace = true;
    ++i;
  }
  if (base[i] != ':' || i == pos) return false;
  out.name = {base + pos, i - pos};
  ++i;
  while (isBlank(base[i])) ++i;
  const std::size_t valueStart = i;
  i = valueEnd(head, i);
  std::size_t end = i;
  if (base[i] == '\r') ++i;
  if (base[i] != '\n') return false;
  while (end > valueStart && isBlank(base[end - 1])) --end;
  out.value = {base + valueStart, end - valueStart};
  pos = i + 1;
  return true;
}

// obs-fold: the lines from `pos` that start with a space or tab continue
// `value`, each joined to it by one space and written back over the bytes
// it came from; `pos` then starts the next line.
bool joinFoldedLines(std::span<char> headBytes, std::size_t& pos, std::string_view& value) {
  const std::string_view head(headBytes.data(), headBytes.size());
  char* out = headBytes.data() + (value.data() - head.data()) + value.size();
  const char* const valueStart = value.data();
  while (pos < head.size() && isBlank(head[pos])) {
    const std::size_t lineEnd = head.find('\n', pos);
    if (lineEnd == std::string_view::npos) return false;
    const std::string_view more = trimSpaces(stripLineEnd(head.substr(pos, lineEnd - pos)));
    pos = lineEnd + 1;
    for (char c : more)
      if (!is(c, kValue)) return false;
    *out++ = ' ';
    std::memmove(out, more.data(), more.size());
    out += more.size();
  }
  value = std::string_view(valueStart, static_cast<std::size_t>(out - valueStart));
  while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);  // the first line's value was empty
  return true;
}

// *( field-line line-end ) line-end: the header lines from `pos` up to the
// first empty line, which ends the head. Returns the head's length with that
// line; 0 when a line is no field line, or when the bytes end first. A blank
// at the start of the first line folds nothing and is refused.
std::size_t parseHeaderLines(std::span<char> bytes, std::size_t pos, std::vector<Header>& headers,
                             HeaderFacts& facts) {
  const char* const base = bytes.data();
  const std::size_t size = bytes.size();
  if (pos < size && isBlank(base[pos])) return 0;
  while (pos < size && !atLineEnd(base + pos)) {
    Header h;
    if (!parseFieldLine({base, size}, pos, h, facts.nameHasSpace)) return 0;
    if (pos < size && isBlank(base[pos]) && !joinFoldedLines(bytes, pos, h.value)) return 0;
    headers.push_back(h);
    noteHeader(h, facts);
  }
  if (pos == size) return 0;
  return pos + (base[pos] == '\r' ? 2 : 1);
}

// Body framing: a single "chunked" coding on 1.1 and later, where it
// overrides any Content-Length; otherwise Content-Length. A Content-Length
// must be valid even when chunked overrides it: a request whose framing
// two readers could see differently is refused, not guessed at.
Rejection frameBody(const HeaderFacts& facts, Request& req) {
  bool chunked = false;
  if (facts.transferEncodingCount > 0 && req.versionAtLeast(1, 1)) {
    if (facts.transferEncodingCount > 1 || !equalsIgnoreCase(facts.transferEncoding, "chunked"))
      return Rejection::UnsupportedTransferEncoding;
    chunked = true;
  }
  std::uint64_t length = 0;
  if (facts.contentLengthCount > 0 &&
      (facts.contentLengthsDiffer || !parseContentLength(facts.contentLength, length)))
    return Rejection::BadRequest;
  if (chunked) {
    req.framing = BodyFraming::Chunked;
    req.ambiguousFraming = facts.contentLengthCount > 0;
  } else if (length > 0) {
    req.framing = BodyFraming::ContentLength;
    req.contentLength = length;
  }
  return Rejection::None;
}

// The version, the Host and the header names, in that order.
Rejection checkVersionAndNames(const HeaderFacts& facts, Request& req) {
  req.preface = req.method == "PRI" && req.asteriskTarget && req.versionMajor == 2 && req.versionMinor == 0;
  if (req.versionMajor != 1 && !req.preface) return Rejection::VersionNotSupported;
  if (req.versionAtLeast(1, 1) && !req.hasHost && !req.preface && req.method != "CONNECT") return Rejection::MissingHost;
  if (req.hasHost && !validHost(req.host)) return Rejection::MalformedHost;
  if (facts.nameHasSpace) return Rejection::InvalidHeaderName;
  return Rejection::None;
}

// What the client asks of the connection and of the answer: keep-alive
// means something on 1.0 only; the preface closes; only the first Expect
// counts, and a 100-continue only with a body on 1.1 and later.
void takeWishes(const HeaderFacts& facts, Request& req) {
  req.wantsClose = facts.close || req.preface;
  req.wantsKeepAlive = facts.keepAlive && req.versionMajor == 1 && req.versionMinor == 0;
  if (headerHasToken(facts.expect, "100-continue")) {
    if (req.versionAtLeast(1, 1) && req.hasBody()) req.expect = Expectation::Continue;
  } else if (!facts.expect.empty()) {
    req.expect = Expectation::Failed;
  }
}

// The checks after the header lines, in the order they must be made, and
// what the request asks for.
Rejection judgeHead(const HeaderFacts& facts, const std::vector<Header>& headers, Request& req) {
  req.headers = headers;
  if (facts.hostCount > 1) return Rejection::BadRequest;
  req.hasHost = facts.hostCount == 1;
  req.host = facts.host;
  if (const Rejection r = frameBody(facts, req); r != Rejection::None) return r;
  if (const Rejection r = checkVersionAndNames(facts, req); r != Rejection::None) return r;
  takeWishes(facts, req);
  return Rejection::None;
}

}  // namespace

ParsedHead parseHead(std::span<char> bytes, Request& req, std::vector<Header>& headers) {
  req = Request{};
  headers.clear();
  // Each step may look at the byte after the one it stands on: a line end
  // at the end stops them all inside the bytes.
  if (bytes.empty() || bytes.back() != '\n') return {Rejection::BadRequest};
  const std::size_t firstHeaderLine = parseRequestLine({bytes.data(), bytes.size()}, req);
  if (firstHeaderLine == 0) return {Rejection::BadRequest};
  HeaderFacts facts;
  const std::size_t length = parseHeaderLines(bytes, firstHeaderLine, headers, facts);
  if (length == 0) return {Rejection::BadRequest};
  return {judgeHead(facts, headers, req), length};
}

Rejection checkRequestLine(std::string_view line) {
  Request scratch;
  if (line.empty() || line.back() != '\n') return Rejection::BadRequest;
  return parseRequestLine(line, scratch) == line.size() ? Rejection::None : Rejection::BadRequest;
}

}  // namespace http_server
