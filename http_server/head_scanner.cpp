#include "http_server/head_scanner.hpp"

#include <cstring>

#include "http_server/bytes.hpp"

namespace http_server {

namespace {

// Byte classes of the request line, one table of flags:
//   kToken   tchar of RFC 9110: ALPHA DIGIT ! # $ % & ' * + - . ^ _ ` | ~
//   kCtl     not allowed anywhere in a request-target: 0x00-0x20 and 0x7F
//   kScheme  ALPHA DIGIT + - .
//   kReg     allowed unescaped in an authority's host: ALPHA DIGIT - _ . ~ ! $ & ' ( ) * + , ; = : [ ] < > " and 0x80-0xFF
//   kUser    allowed in userinfo: ALPHA DIGIT - . _ : ~ ! $ & ' ( ) * + , ; = % @
enum : std::uint8_t { kToken = 1, kCtl = 2, kScheme = 4, kReg = 8, kUser = 16 };

constexpr ByteClasses makeClasses() {
  ByteClasses t{};
  for (int c = 0; c < 256; ++c) {
    if (isAsciiAlpha(c) || isAsciiDigit(c)) t[c] |= kToken | kScheme | kReg | kUser;
    if (c <= 0x20 || c == 0x7f) t[c] |= kCtl;
    if (c >= 0x80) t[c] |= kReg;
  }
  addToClass(t, "!#$%&'*+-.^_`|~", kToken);
  addToClass(t, "+-.", kScheme);
  addToClass(t, "-_.~!$&'()*+,;=:[]<>\"", kReg);
  addToClass(t, "-._:~!$&'()*+,;=%@", kUser);
  return t;
}
constexpr ByteClasses kClass = makeClasses();

inline bool is(char c, std::uint8_t flag) { return inClass(kClass, c, flag); }

// "HTTP/" DIGIT "." DIGIT, nothing before or after it.
bool parseVersion(std::string_view v, RequestLine& out) {
  if (v.size() != 8 || std::memcmp(v.data(), "HTTP/", 5) != 0 || v[6] != '.') return false;
  if (!isAsciiDigit(v[5]) || !isAsciiDigit(v[7])) return false;
  out.versionMajor = static_cast<std::uint8_t>(v[5] - '0');
  out.versionMinor = static_cast<std::uint8_t>(v[7] - '0');
  return true;
}

bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (!isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool validPort(std::string_view colonPort) {  // "" or ":" *DIGIT
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1))
    if (!isAsciiDigit(c)) return false;
  return true;
}

// authority = [ userinfo "@" ] host [ ":" port ], host a reg-name or an
// IP-literal in brackets. Lenient where RFC 3986 is strict about the host's
// inner syntax, strict about bytes that cannot appear in one at all.
bool validAuthority(std::string_view authority) {
  std::string_view host = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    for (char c : userinfo)
      if (!is(c, kUser)) return false;
    if (!validEscapes(userinfo)) return false;
    host = authority.substr(at + 1);
  }
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos || !validPort(host.substr(close + 1))) return false;
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validPort(host.substr(colon))) return false;
  }
  for (char c : host)
    if (!is(c, kReg) && c != '%') return false;
  return validEscapes(host);
}

// What a request-target names: its path, still percent-encoded, and query.
struct TargetParts {
  std::string_view path, query;
  bool asterisk = false;   // "*"
  bool authority = false;  // CONNECT host:port, with no path
};

// origin-form = absolute-path [ "?" query ]. Escapes in the path must be
// whole; the query goes on as sent. ('?' is no hex digit, so an escape cut
// short by the query fails as one cut short by the end.)
bool parseOriginForm(std::string_view target, TargetParts& out) {
  std::size_t i = 0;
  for (; i < target.size() && target[i] != '?'; ++i) {
    if (target[i] == '%' && (i + 2 >= target.size() || !isHexDigit(target[i + 1]) || !isHexDigit(target[i + 2])))
      return false;
  }
  out.path = {target.data(), i};
  if (i < target.size()) out.query = {target.data() + i + 1, target.size() - i - 1};
  return true;
}

// What lies before the first '?' of `rest`; the query after it is `query`.
std::string_view beforeQuery(std::string_view rest, std::string_view& query) {
  const std::size_t q = rest.find('?');
  if (q == std::string_view::npos) return rest;
  query = rest.substr(q + 1);
  return rest.substr(0, q);
}

// The path after an authority, "" when there is none; false when the
// authority before it is not one.
bool skipAuthority(std::string_view& rest) {
  const std::size_t slash = rest.find('/');
  if (!validAuthority(rest.substr(0, slash))) return false;
  rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  return true;
}

// authority-form (CONNECT) = authority, read as if "http://" stood in front,
// so a path after it is taken and a query is not.
bool parseAuthorityForm(std::string_view target, TargetParts& out) {
  std::string_view query;
  std::string_view rest = beforeQuery(target, query);
  if (!skipAuthority(rest)) return false;
  out.authority = rest.empty();
  out.path = rest;
  return validEscapes(rest);
}

// absolute-form = scheme ":" hier-part [ "?" query ], given what follows the
// ":". A rootless rest is an opaque target with no path.
bool parseAbsoluteForm(std::string_view afterScheme, TargetParts& out) {
  std::string_view rest = beforeQuery(afterScheme, out.query);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    if (!skipAuthority(rest)) return false;
  } else if (rest.empty() || rest[0] != '/') {
    rest = {};
  }
  out.path = rest;
  return validEscapes(rest);
}

// Splits the request-target (not empty, no control byte or space in it)
// into path and query, the way the origin-form, asterisk-form, authority-form
// (CONNECT) and absolute-form allow.
bool parseTarget(std::string_view target, bool connect, TargetParts& out) {
  if (target[0] == '/') return parseOriginForm(target, out);
  if (target == "*") {
    out.asterisk = true;
    return true;
  }
  if (connect) return parseAuthorityForm(target, out);
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), ended by ":"
  std::size_t i = 0;
  while (i < target.size() && is(target[i], kScheme) && (i > 0 || isAsciiAlpha(target[0]))) ++i;
  if (i == 0 || i == target.size() || target[i] != ':') return false;
  return parseAbsoluteForm(target.substr(i + 1), out);
}

// request-line = method SP request-target SP HTTP-version, without its line
// end. The method is a token; the target holds no control byte or space, so
// the version is all that follows the second space.
bool parseRequestLine(std::string_view line, RequestLine& out) {
  std::size_t i = 0;
  while (i < line.size() && is(line[i], kToken)) ++i;
  if (i == 0 || i == line.size() || line[i] != ' ') return false;
  const std::string_view method(line.data(), i);
  const std::size_t targetStart = ++i;
  while (i < line.size() && !is(line[i], kCtl)) ++i;
  if (i == targetStart || i == line.size() || line[i] != ' ') return false;
  const std::string_view target(line.data() + targetStart, i - targetStart);
  TargetParts parts;
  if (!parseVersion(line.substr(i + 1), out) || !parseTarget(target, method == "CONNECT", parts)) return false;
  auto offset = [&line](std::string_view part) { return static_cast<std::uint32_t>(part.data() - line.data()); };
  out.methodEnd = static_cast<std::uint32_t>(method.size());
  out.targetStart = static_cast<std::uint32_t>(targetStart);
  out.targetEnd = static_cast<std::uint32_t>(i);
  out.pathStart = parts.path.empty() ? 0 : offset(parts.path);
  out.pathEnd = out.pathStart + static_cast<std::uint32_t>(parts.path.size());
  out.queryStart = parts.query.empty() ? 0 : offset(parts.query);
  out.queryEnd = out.queryStart + static_cast<std::uint32_t>(parts.query.size());
  out.asteriskTarget = parts.asterisk;
  out.authorityTarget = parts.authority;
  return true;
}

}  // namespace

std::size_t leadingLineBreaks(std::string_view bytes) {
  std::size_t n = 0;
  while (n < 4 && n < bytes.size() && (bytes[n] == '\r' || bytes[n] == '\n')) ++n;
  return n;
}

HeadScanner::Result HeadScanner::scan(std::string_view buffered) {
  const std::size_t end = buffered.size() < kHeadLimit ? buffered.size() : kHeadLimit;
  if (line_.length == 0) {
    const Result first = scanRequestLine(buffered);
    if (line_.length == 0) return first;
  }
  // The head ends with the first empty line: a line end ("\n" or "\r\n")
  // right at the start of a line.
  const char* const data = buffered.data();
  std::size_t lineStart = lineStart_;
  std::size_t at = scanned_;
  while (at < end) {
    const void* nl = std::memchr(data + at, '\n', end - at);
    if (!nl) break;
    const std::size_t pos = static_cast<std::size_t>(static_cast<const char*>(nl) - data);
    if (pos == lineStart || (pos == lineStart + 1 && data[lineStart] == '\r'))
      return {State::Complete, pos + 1, Rejection::None};
    lineStart = at = pos + 1;
  }
  scanned_ = end;
  lineStart_ = lineStart;
  if (buffered.size() >= kHeadLimit) return {State::Rejected, 0, Rejection::HeaderTooLarge};
  return {State::NeedMore, 0, Rejection::None};
}

// A bad request line is answered at once, without waiting for the headers.
HeadScanner::Result HeadScanner::scanRequestLine(std::string_view buffered) {
  if (line_.length != 0) return {State::NeedMore, 0, Rejection::None};
  const std::size_t end = buffered.size() < kHeadLimit ? buffered.size() : kHeadLimit;
  // No new bytes may also mean no bytes at all, and no buffer to search.
  const void* nl = scanned_ < end ? std::memchr(buffered.data() + scanned_, '\n', end - scanned_) : nullptr;
  if (!nl) {
    scanned_ = end;
    if (buffered.size() >= kHeadLimit) return {State::Rejected, 0, Rejection::HeaderTooLarge};
    return {State::NeedMore, 0, Rejection::None};
  }
  const std::size_t pos = static_cast<std::size_t>(static_cast<const char*>(nl) - buffered.data());
  // Its parts count only once its length is set.
  if (!parseRequestLine(stripLineEnd(buffered.substr(0, pos)), line_)) return {State::Rejected, 0, Rejection::BadRequest};
  line_.length = static_cast<std::uint32_t>(pos + 1);
  scanned_ = lineStart_ = pos + 1;
  return {State::NeedMore, 0, Rejection::None};
}

}  // namespace http_server
