#include "http_server/request_target.hpp"

#include <cstdint>

#include "http_server/bytes.hpp"

namespace http_server {

namespace {

// Byte classes of the request-target, one table of flags:
//   kScheme  ALPHA DIGIT + - .
//   kReg     allowed unescaped in an authority's host: ALPHA DIGIT - _ . ~ ! $ & ' ( ) * + , ; = : [ ] < > " and 0x80-0xFF
//   kUser    allowed in userinfo: ALPHA DIGIT - . _ : ~ ! $ & ' ( ) * + , ; = % @
enum : std::uint8_t { kScheme = 1, kReg = 2, kUser = 4 };

constexpr ByteClasses makeClasses() {
  ByteClasses t{};
  for (int c = 0; c < 256; ++c) {
    if (isAsciiAlpha(c) || isAsciiDigit(c)) t[c] |= kScheme | kReg | kUser;
    if (c >= 0x80) t[c] |= kReg;
  }
  addToClass(t, "+-.", kScheme);
  addToClass(t, "-_.~!$&'()*+,;=:[]<>\"", kReg);
  addToClass(t, "-._:~!$&'()*+,;=%@", kUser);
  return t;
}
constexpr ByteClasses kClass = makeClasses();

inline bool is(char c, std::uint8_t flag) { return inClass(kClass, c, flag); }

// Every '%' starts an escape of two hex digits.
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

// origin-form = absolute-path [ "?" query ]. Escapes in the path must be
// whole; the query goes on as sent. ('?' is no hex digit, so an escape cut
// short by the query fails as one cut short by the end.)
bool parseOriginForm(std::string_view target, Request& out) {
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
bool parseAuthorityForm(std::string_view target, Request& out) {
  std::string_view query;
  std::string_view rest = beforeQuery(target, query);
  if (!skipAuthority(rest)) return false;
  out.authorityTarget = rest.empty();
  out.path = rest;
  return validEscapes(rest);
}

// absolute-form = scheme ":" hier-part [ "?" query ], given what follows the
// ":". A rootless rest is an opaque target with no path.
bool parseAbsoluteForm(std::string_view afterScheme, Request& out) {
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

}  // namespace

// request-target = origin-form / absolute-form / authority-form / asterisk-form
bool parseTarget(std::string_view target, bool connect, Request& request) {
  if (target[0] == '/') return parseOriginForm(target, request);
  // asterisk-form = "*"
  if (target == "*") {
    request.asteriskTarget = true;
    return true;
  }
  if (connect) return parseAuthorityForm(target, request);
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), ended by ":"
  std::size_t i = 0;
  while (i < target.size() && is(target[i], kScheme) && (i > 0 || isAsciiAlpha(target[0]))) ++i;
  if (i == 0 || i == target.size() || target[i] != ':') return false;
  return parseAbsoluteForm(target.substr(i + 1), request);
}

}  // namespace http_server
