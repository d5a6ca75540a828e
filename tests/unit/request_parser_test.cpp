// The request head as the connection reads it, through the RequestReader:
// the scanner finds the end of the head and the parser reads it. Every case
// runs with the whole input at once, split in two at every byte, and with one
// more byte per call; all must reach the same verdict, so a check that only
// works on whole buffers (or only on whole lines) shows up as a difference
// between them.
#include "http_server/request_reader.hpp"

#include <gtest/gtest.h>

#include "http_server/request_parser.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http_server {
namespace {

using namespace std::string_view_literals;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What an accepted request must look like. The defaults are those of
// "GET / HTTP/1.1" with "Host: h", so a case names only what differs.
struct Want {
  std::string_view method = "GET";
  std::string_view path = "/";
  std::string_view query = "";
  std::string_view version = "1.1";
  std::string_view host = "h";
  bool hasHost = true;
  BodyFraming framing = BodyFraming::None;
  std::uint64_t contentLength = 0;
  bool wantsClose = false;
  bool wantsKeepAlive = false;
  Expectation expect = Expectation::None;
  bool asteriskTarget = false;
  bool authorityTarget = false;
  bool preface = false;
  bool ambiguousFraming = false;
  std::size_t after = 0;   // bytes after the head (a body, the next request)
  HeaderList headers = {};  // compared only when the case lists them
};

enum class Verdict { Accepted, Rejected, NeedsMore };

struct Case {
  std::string name;
  std::string input;
  Verdict verdict;
  Rejection rejection = Rejection::None;
  Want want = {};
};

Case accepted(std::string_view name, std::string_view input, Want want = {}) {
  return {std::string(name), std::string(input), Verdict::Accepted, Rejection::None, std::move(want)};
}
Case rejected(std::string_view name, std::string_view input, Rejection rejection) {
  return {std::string(name), std::string(input), Verdict::Rejected, rejection};
}
Case incomplete(std::string_view name, std::string_view input) {
  return {std::string(name), std::string(input), Verdict::NeedsMore};
}

// A well-formed head of exactly `size` bytes, padded out by one header value.
std::string headOfSize(std::size_t size) {
  std::string head = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
  head.append(size - head.size() - 4, 'a');
  head.append("\r\n\r\n");
  return head;
}

const std::vector<Case>& cases() {
  using R = Rejection;
  using F = BodyFraming;
  using E = Expectation;
  static const std::vector<Case> table = {
      // ---- request line
      accepted("plain GET", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", {.headers = {{"Host", "h"}}}),
      accepted("path and query", "GET /a/b?x=1&y HTTP/1.1\r\nHost: h\r\n\r\n", {.path = "/a/b", .query = "x=1&y"}),
      accepted("query after the first '?' only", "GET /a?b?c HTTP/1.1\r\nHost: h\r\n\r\n", {.path = "/a", .query = "b?c"}),
      accepted("empty query", "GET /a? HTTP/1.1\r\nHost: h\r\n\r\n", {.path = "/a"}),
      accepted("method of any token", "get / HTTP/1.1\r\nHost: h\r\n\r\n", {.method = "get"}),
      accepted("method with token punctuation", "M-S.E_A+RCH! / HTTP/1.1\r\nHost: h\r\n\r\n", {.method = "M-S.E_A+RCH!"}),
      rejected("method with a non-token byte", "GE@T / HTTP/1.1\r\n", R::BadRequest),
      rejected("empty method", " / HTTP/1.1\r\n", R::BadRequest),
      rejected("no version", "GET /\r\n", R::BadRequest),
      rejected("method alone", "GET\r\n", R::BadRequest),
      rejected("two spaces after the method", "GET  / HTTP/1.1\r\n", R::BadRequest),
      rejected("space after the version", "GET / HTTP/1.1 \r\n", R::BadRequest),
      rejected("CR inside the line", "GET / HTTP/1.1\rX\r\n", R::BadRequest),
      rejected("empty line for a request line", "\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", R::BadRequest),
      rejected("bare LF for a request line", "\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", R::BadRequest),
      incomplete("request line not ended", "GET / HTTP/1.1"),
      incomplete("head not ended", "GET / HTTP/1.1\r\nHost: h\r\n"),
      incomplete("empty line not ended", "GET / HTTP/1.1\r\nHost: h\r\n\r"),

      // ---- version texts and numbers
      rejected("version 1.10", "GET / HTTP/1.10\r\n", R::BadRequest),
      rejected("version without minor", "GET / HTTP/1\r\n", R::BadRequest),
      rejected("version in lower case", "GET / http/1.1\r\n", R::BadRequest),
      rejected("version with a letter", "GET / HTTP/1.x\r\n", R::BadRequest),
      rejected("version with a space", "GET / HTTP/1 1\r\n", R::BadRequest),
      rejected("version 2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", R::VersionNotSupported),
      rejected("version 0.9", "GET / HTTP/0.9\r\n\r\n", R::VersionNotSupported),
      rejected("version 3.1", "GET / HTTP/3.1\r\nHost: h\r\n\r\n", R::VersionNotSupported),
      rejected("505 before a missing Host", "GET / HTTP/2.0\r\n\r\n", R::VersionNotSupported),
      accepted("version 1.0 needs no Host", "GET / HTTP/1.0\r\n\r\n", {.version = "1.0", .host = "", .hasHost = false}),
      accepted("version 1.2", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", {.version = "1.2"}),
      accepted("version 1.9 keep-alive is not 1.0's",
               "GET / HTTP/1.9\r\nHost: h\r\nConnection: keep-alive\r\n\r\n", {.version = "1.9"}),
      rejected("version 1.9 needs a Host", "GET / HTTP/1.9\r\n\r\n", R::MissingHost),
      accepted("HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
               {.method = "PRI", .path = "", .version = "2.0", .host = "", .hasHost = false, .wantsClose = true,
                .asteriskTarget = true, .preface = true, .after = 6}),
      rejected("PRI with a path is no preface", "PRI / HTTP/2.0\r\n\r\n", R::VersionNotSupported),
      rejected("GET * with version 2.0", "GET * HTTP/2.0\r\n\r\n", R::VersionNotSupported),

      // ---- request-target forms
      accepted("asterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", {.method = "OPTIONS", .path = "", .asteriskTarget = true}),
      accepted("absolute form", "GET http://example.com/a?q HTTP/1.1\r\nHost: h\r\n\r\n", {.path = "/a", .query = "q"}),
      accepted("absolute form without a path", "GET http://example.com HTTP/1.1\r\nHost: h\r\n\r\n", {.path = ""}),
      accepted("absolute form, userinfo and port", "GET https://u:p%41@example.com:8080/x HTTP/1.1\r\nHost: h\r\n\r\n",
               {.path = "/x"}),
      accepted("absolute form, IPv6 literal", "GET http://[::1]:80/x HTTP/1.1\r\nHost: h\r\n\r\n", {.path = "/x"}),
      accepted("scheme with a rooted path", "GET http:/a HTTP/1.1\r\nHost: h\r\n\r\n", {.path = "/a"}),
      accepted("scheme with an opaque rest", "GET mailto:x HTTP/1.1\r\nHost: h\r\n\r\n", {.path = ""}),
      rejected("absolute form, port not digits", "GET http://h:8x/ HTTP/1.1\r\n", R::BadRequest),
      rejected("absolute form, byte no host holds", "GET http://h{x}/ HTTP/1.1\r\n", R::BadRequest),
      rejected("absolute form, IPv6 literal not closed", "GET http://[::1/ HTTP/1.1\r\n", R::BadRequest),
      rejected("absolute form, bad escape in the host", "GET http://%zz/ HTTP/1.1\r\n", R::BadRequest),
      rejected("absolute form, bad escape in userinfo", "GET http://a%zz@h/ HTTP/1.1\r\n", R::BadRequest),
      rejected("relative path", "GET a/b HTTP/1.1\r\n", R::BadRequest),
      rejected("scheme starting with a digit", "GET 1http://x/ HTTP/1.1\r\n", R::BadRequest),
      rejected("empty scheme", "GET :a HTTP/1.1\r\n", R::BadRequest),
      accepted("escapes kept as sent", "GET /%41%6a%2F HTTP/1.1\r\nHost: h\r\n\r\n", {.path = "/%41%6a%2F"}),
      accepted("escapes in the query not judged", "GET /?%zz HTTP/1.1\r\nHost: h\r\n\r\n", {.query = "%zz"}),
      accepted("bytes above ASCII in the path", "GET /caf\xC3\xA9 HTTP/1.1\r\nHost: h\r\n\r\n", {.path = "/caf\xC3\xA9"}),
      rejected("escape with non-hex digits", "GET /%zz HTTP/1.1\r\n", R::BadRequest),
      rejected("escape with one non-hex digit", "GET /%4g HTTP/1.1\r\n", R::BadRequest),
      rejected("escape cut short", "GET /a%4 HTTP/1.1\r\n", R::BadRequest),
      rejected("lone percent", "GET /a% HTTP/1.1\r\n", R::BadRequest),
      rejected("control byte in the path", "GET /a\x01" "b HTTP/1.1\r\n", R::BadRequest),
      rejected("NUL in the path", "GET /a\0b HTTP/1.1\r\n"sv, R::BadRequest),
      rejected("DEL in the query", "GET /a?\x7f HTTP/1.1\r\n", R::BadRequest),
      rejected("tab in the path", "GET /a\tb HTTP/1.1\r\n", R::BadRequest),
      rejected("bad target before a bad version", "GET a HTTP/2.0\r\n", R::BadRequest),
      accepted("CONNECT authority needs no Host", "CONNECT example.com:443 HTTP/1.1\r\n\r\n",
               {.method = "CONNECT", .path = "", .host = "", .hasHost = false, .authorityTarget = true}),
      accepted("CONNECT with a path", "CONNECT /x HTTP/1.1\r\n\r\n",
               {.method = "CONNECT", .path = "/x", .host = "", .hasHost = false}),
      accepted("CONNECT authority with a path", "CONNECT h:1/p HTTP/1.1\r\n\r\n",
               {.method = "CONNECT", .path = "/p", .host = "", .hasHost = false}),
      accepted("CONNECT *", "CONNECT * HTTP/1.1\r\n\r\n",
               {.method = "CONNECT", .path = "", .host = "", .hasHost = false, .asteriskTarget = true}),
      rejected("CONNECT authority with a bad port", "CONNECT h:x HTTP/1.1\r\n", R::BadRequest),

      // ---- header lines
      accepted("bare LF line ends", "GET / HTTP/1.1\nHost: h\nA: b\n\n", {.headers = {{"Host", "h"}, {"A", "b"}}}),
      accepted("mixed line ends", "GET / HTTP/1.1\r\nHost: h\nA: b\r\n\n", {.headers = {{"Host", "h"}, {"A", "b"}}}),
      accepted("folded value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n  b \r\n\tc\r\nY: d\r\n\r\n",
               {.headers = {{"Host", "h"}, {"X", "a b c"}, {"Y", "d"}}}),
      accepted("folded value, first line empty", "GET / HTTP/1.1\r\nX:\r\n b\r\nHost: h\r\n\r\n",
               {.headers = {{"X", "b"}, {"Host", "h"}}}),
      accepted("folded Host", "GET / HTTP/1.1\r\nHost:\r\n h\r\n\r\n", {.headers = {{"Host", "h"}}}),
      accepted("values trimmed, inner blanks kept", "GET / HTTP/1.1\r\nHost: h\r\nX: \t a  b \t\r\nY:\r\nZ:z\r\n\r\n",
               {.headers = {{"Host", "h"}, {"X", "a  b"}, {"Y", ""}, {"Z", "z"}}}),
      accepted("repeated names kept in order", "GET / HTTP/1.1\r\nA: 1\r\nHost: h\r\na: 2\r\n\r\n",
               {.headers = {{"A", "1"}, {"Host", "h"}, {"a", "2"}}}),
      accepted("tab and bytes above ASCII in a value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\tb\xC3\xA9\r\n\r\n",
               {.headers = {{"Host", "h"}, {"X", "a\tb\xC3\xA9"}}}),
      accepted("blank continuation line joins as one space", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n\t\r\n\r\n",
               {.headers = {{"Host", "h"}, {"X", "a "}}}),
      rejected("fold right after the request line", "GET / HTTP/1.1\r\n Host: h\r\n\r\n", R::BadRequest),
      rejected("line without a colon", "GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n", R::BadRequest),
      rejected("empty name", "GET / HTTP/1.1\r\nHost: h\r\n: v\r\n\r\n", R::BadRequest),
      rejected("name with a non-token byte", "GET / HTTP/1.1\r\nHost: h\r\nA@B: v\r\n\r\n", R::BadRequest),
      rejected("name with a tab", "GET / HTTP/1.1\r\nHost: h\r\nA\tB: v\r\n\r\n", R::BadRequest),
      rejected("NUL in a value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\0b\r\n\r\n"sv, R::BadRequest),
      rejected("DEL in a value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\x7f\r\n\r\n", R::BadRequest),
      rejected("CR inside a value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", R::BadRequest),
      rejected("control byte in a folded line", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\x01\r\n\r\n", R::BadRequest),
      // Long values are judged eight bytes at a time: a byte that stops them
      // must be found at any place in such a run.
      accepted("long value with a tab and bytes above ASCII",
               "GET / HTTP/1.1\r\nHost: h\r\nX: 0123456\t89abcdef\xC3\xA9xyz \r\n\r\n",
               {.headers = {{"Host", "h"}, {"X", "0123456\t89abcdef\xC3\xA9xyz"}}}),
      rejected("DEL deep in a long value", "GET / HTTP/1.1\r\nHost: h\r\nX: 0123456789abc\x7f" "def\r\n\r\n", R::BadRequest),
      rejected("NUL deep in a long value", "GET / HTTP/1.1\r\nHost: h\r\nX: 0123456789a\0bcdef\r\n\r\n"sv, R::BadRequest),
      rejected("CR deep in a long value", "GET / HTTP/1.1\r\nHost: h\r\nX: 0123456789\rabcdef\r\n\r\n", R::BadRequest),
      accepted("bytes after the head are left", "GET / HTTP/1.1\r\nHost: h\r\n\r\nGET /next HTTP/1.1\r\n", {.after = 20}),
      // Bytes that end with an empty line hold a whole head, which ends at
      // the first one: what comes after it is not read as part of it.
      accepted("a whole head behind the head", "GET / HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n",
               {.after = 28, .headers = {{"Host", "h"}}}),
      accepted("a body of line ends behind the head", "POST / HTTP/1.1\nHost: h\nContent-Length: 4\n\n\r\n\r\n",
               {.method = "POST", .framing = F::ContentLength, .contentLength = 4, .after = 4}),
      accepted("no header line, then bytes that are none", "GET / HTTP/1.0\r\n\r\nNoColon\r\n\r\n",
               {.version = "1.0", .host = "", .hasHost = false, .after = 11}),
      accepted("a blank after the head folds nothing", "GET / HTTP/1.1\r\nHost: h\r\n\r\n x\r\n\r\n",
               {.after = 6, .headers = {{"Host", "h"}}}),
      rejected("bad request line, then an empty line", "GE@T / HTTP/1.1\r\n\r\n", R::BadRequest),
      rejected("only empty lines", "\r\n\r\n", R::BadRequest),

      // ---- Host, and the order of the checks after parsing
      accepted("Host name in any case", "GET / HTTP/1.1\r\nhOST: example.com:80\r\n\r\n", {.host = "example.com:80"}),
      accepted("Host of an IPv6 literal", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", {.host = "[::1]:80"}),
      accepted("empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", {.host = ""}),
      rejected("no Host on 1.1", "GET / HTTP/1.1\r\nX: y\r\n\r\n", R::MissingHost),
      rejected("absolute form still needs a Host", "GET http://h/ HTTP/1.1\r\n\r\n", R::MissingHost),
      rejected("Host with a space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", R::MalformedHost),
      rejected("Host above ASCII", "GET / HTTP/1.1\r\nHost: caf\xC3\xA9\r\n\r\n", R::MalformedHost),
      rejected("malformed Host on 1.0", "GET / HTTP/1.0\r\nHost: a/b\r\n\r\n", R::MalformedHost),
      rejected("two Host headers", "GET / HTTP/1.1\r\nHost: h\r\nhost: h\r\n\r\n", R::BadRequest),
      rejected("two Host headers before 505", "GET / HTTP/2.0\r\nHost: h\r\nHost: h\r\n\r\n", R::BadRequest),
      rejected("name with a space", "GET / HTTP/1.1\r\nHost: h\r\nX Y: v\r\n\r\n", R::InvalidHeaderName),
      rejected("space before the colon", "GET / HTTP/1.1\r\nHost: h\r\nX : v\r\n\r\n", R::InvalidHeaderName),
      rejected("spaced name on 1.0", "GET / HTTP/1.0\r\nX Y: v\r\n\r\n", R::InvalidHeaderName),
      rejected("spaced Host is no Host", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", R::MissingHost),
      rejected("missing Host before a spaced name", "GET / HTTP/1.1\r\nX Y: v\r\n\r\n", R::MissingHost),
      rejected("malformed Host before a spaced name", "GET / HTTP/1.1\r\nX Y: v\r\nHost: a b\r\n\r\n", R::MalformedHost),
      rejected("505 before a spaced name", "GET / HTTP/2.0\r\nHost: h\r\nX Y: v\r\n\r\n", R::VersionNotSupported),
      rejected("bad byte in a name before a spaced name", "GET / HTTP/1.1\r\nHost: h\r\nX Y: v\r\nA@: b\r\n\r\n",
               R::BadRequest),

      // ---- Content-Length
      accepted("Content-Length body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
               {.method = "POST", .framing = F::ContentLength, .contentLength = 5, .after = 5}),
      accepted("Content-Length 0", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", {.method = "POST"}),
      accepted("Content-Length with leading zeros", "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0000000000000000000000042\r\n\r\n",
               {.framing = F::ContentLength, .contentLength = 42}),
      accepted("largest Content-Length", "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 9223372036854775807\r\n\r\n",
               {.framing = F::ContentLength, .contentLength = 9223372036854775807ULL}),
      accepted("identical Content-Lengths count once",
               "GET / HTTP/1.1\r\nHost: h\r\ncontent-length: 3\r\nContent-Length:  3 \r\n\r\n",
               {.framing = F::ContentLength, .contentLength = 3}),
      rejected("Content-Length past 2^63 - 1", "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 9223372036854775808\r\n\r\n",
               R::BadRequest),
      rejected("Content-Length past 2^64", "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 18446744073709551617\r\n\r\n",
               R::BadRequest),
      rejected("signed Content-Length", "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: +5\r\n\r\n", R::BadRequest),
      rejected("hex Content-Length", "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0x5\r\n\r\n", R::BadRequest),
      rejected("Content-Length list", "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 5, 5\r\n\r\n", R::BadRequest),
      rejected("empty Content-Length", "GET / HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n\r\n", R::BadRequest),
      rejected("differing Content-Lengths", "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 05\r\n\r\n",
               R::BadRequest),
      rejected("bad Content-Length before 505", "GET / HTTP/2.0\r\nContent-Length: x\r\n\r\n", R::BadRequest),
      rejected("bad Content-Length before a missing Host", "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", R::BadRequest),

      // ---- Transfer-Encoding
      accepted("chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
               {.method = "POST", .framing = F::Chunked}),
      accepted("chunked in any case", "POST / HTTP/1.1\r\nHost: h\r\ntransfer-encoding: ChUnKeD\r\n\r\n",
               {.method = "POST", .framing = F::Chunked}),
      accepted("chunked overrides Content-Length, then closes",
               "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
               {.method = "POST", .framing = F::Chunked, .ambiguousFraming = true}),
      rejected("chunked with differing Content-Lengths",
               "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
               R::BadRequest),
      rejected("chunked with a bad Content-Length",
               "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: x\r\n\r\n", R::BadRequest),
      rejected("gzip on 1.1", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", R::UnsupportedTransferEncoding),
      rejected("gzip then chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
               R::UnsupportedTransferEncoding),
      rejected("two Transfer-Encoding fields",
               "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
               R::UnsupportedTransferEncoding),
      rejected("empty Transfer-Encoding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n\r\n",
               R::UnsupportedTransferEncoding),
      rejected("501 before a missing Host", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", R::UnsupportedTransferEncoding),
      rejected("501 before 505", "POST / HTTP/2.0\r\nTransfer-Encoding: gzip\r\n\r\n", R::UnsupportedTransferEncoding),
      rejected("501 before a bad Content-Length",
               "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nContent-Length: x\r\n\r\n",
               R::UnsupportedTransferEncoding),
      rejected("bad header line before 501", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nA@: b\r\n\r\n",
               R::BadRequest),
      rejected("two Hosts before 501", "POST / HTTP/1.1\r\nHost: h\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
               R::BadRequest),
      accepted("gzip ignored on 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
               {.method = "POST", .version = "1.0", .host = "", .hasHost = false, .framing = F::ContentLength,
                .contentLength = 3, .after = 3}),
      accepted("chunked ignored on 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
               {.method = "POST", .version = "1.0", .host = "", .hasHost = false}),
      rejected("ignored gzip on 0.9 still 505", "POST / HTTP/0.9\r\nTransfer-Encoding: gzip\r\n\r\n",
               R::VersionNotSupported),

      // ---- Connection
      accepted("Connection: close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", {.wantsClose = true}),
      accepted("close in a list, any case", "GET / HTTP/1.1\r\nHost: h\r\nConnection: Keep-Alive ,\tCLOSE , x\r\n\r\n",
               {.wantsClose = true}),
      accepted("close in a second Connection field", "GET / HTTP/1.1\r\nHost: h\r\nConnection: x\r\nConnection: close\r\n\r\n",
               {.wantsClose = true}),
      accepted("closed is not close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: closed, upgrade\r\n\r\n"),
      accepted("keep-alive on 1.0", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
               {.version = "1.0", .host = "", .hasHost = false, .wantsKeepAlive = true}),
      accepted("keep-alive and close on 1.0", "GET / HTTP/1.0\r\nConnection: close, Keep-Alive\r\n\r\n",
               {.version = "1.0", .host = "", .hasHost = false, .wantsClose = true, .wantsKeepAlive = true}),
      accepted("keep-alive on 1.1 means nothing", "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n"),

      // ---- Expect
      accepted("100-continue with a body", "PUT / HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n",
               {.method = "PUT", .framing = F::ContentLength, .contentLength = 5, .expect = E::Continue}),
      accepted("100-continue with a chunked body",
               "PUT / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n",
               {.method = "PUT", .framing = F::Chunked, .expect = E::Continue}),
      accepted("100-continue in a list", "PUT / HTTP/1.1\r\nHost: h\r\nExpect: x, 100-continue\r\nContent-Length: 1\r\n\r\n",
               {.method = "PUT", .framing = F::ContentLength, .contentLength = 1, .expect = E::Continue}),
      accepted("100-continue without a body", "GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n"),
      accepted("100-continue on 1.0", "PUT / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
               {.method = "PUT", .version = "1.0", .host = "", .hasHost = false, .framing = F::ContentLength,
                .contentLength = 5}),
      accepted("other expectation", "GET / HTTP/1.1\r\nHost: h\r\nExpect: the-unexpected\r\n\r\n", {.expect = E::Failed}),
      accepted("other expectation on 1.0", "GET / HTTP/1.0\r\nExpect: 200-ok\r\n\r\n",
               {.version = "1.0", .host = "", .hasHost = false, .expect = E::Failed}),
      accepted("only the first Expect counts: empty", "GET / HTTP/1.1\r\nHost: h\r\nExpect:\r\nExpect: x\r\n\r\n"),
      accepted("only the first Expect counts: other",
               "PUT / HTTP/1.1\r\nHost: h\r\nExpect: x\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n",
               {.method = "PUT", .framing = F::ContentLength, .contentLength = 1, .expect = E::Failed}),

      // ---- the size limit of the request line and headers
      accepted("head exactly at the limit", headOfSize(kHeadLimit)),
      rejected("head one byte over the limit", headOfSize(kHeadLimit + 1), R::HeaderTooLarge),
      rejected("limit reached inside a header line", std::string("GET / HTTP/1.1\r\nX: ").append(kHeadLimit, 'a'),
               R::HeaderTooLarge),
      rejected("request line over the limit", std::string("GET /").append(kHeadLimit, 'a'), R::HeaderTooLarge),
  };
  return table;
}

// ---- the driver: what the connection does with the bytes

struct Outcome {
  Verdict verdict = Verdict::NeedsMore;
  Rejection rejection = Rejection::None;
  std::size_t headLength = 0;
  std::string fields;  // an accepted request's fields, one text
  HeaderList headers;
};

std::string describe(const Request& r) {
  std::string s;
  auto add = [&s](std::string_view name, std::string_view value) { s.append(name).append("=").append(value).append(" "); };
  auto flag = [&add](std::string_view name, bool on) { add(name, on ? "yes" : "no"); };
  add("method", r.method);
  add("path", r.path);
  add("query", r.query);
  add("version", std::to_string(r.versionMajor) + "." + std::to_string(r.versionMinor));
  add("host", r.host);
  flag("hasHost", r.hasHost);
  add("framing", std::to_string(static_cast<int>(r.framing)));
  add("contentLength", std::to_string(r.contentLength));
  flag("wantsClose", r.wantsClose);
  flag("wantsKeepAlive", r.wantsKeepAlive);
  add("expect", std::to_string(static_cast<int>(r.expect)));
  flag("asterisk", r.asteriskTarget);
  flag("authority", r.authorityTarget);
  flag("preface", r.preface);
  flag("ambiguous", r.ambiguousFraming);
  return s;
}

// What the connection does: the reader over the bytes as they come, each
// call with every byte so far, `sizes[i]` of them on the i-th call and all of
// them on the last.
Outcome runReader(std::string bytes, const std::vector<std::size_t>& sizes) {
  RequestReader reader;
  Request req;
  std::vector<Header> headers{{"stale", "from an earlier request"}};
  RequestReader::Result r{RequestReader::State::NeedMore};
  for (std::size_t i = 0; i <= sizes.size() && r.state == RequestReader::State::NeedMore; ++i)
    r = reader.read(std::span<char>(bytes.data(), i < sizes.size() ? sizes[i] : bytes.size()), false, req, headers);
  Outcome out;
  if (r.state == RequestReader::State::Rejected) {
    out.verdict = Verdict::Rejected;
    out.rejection = r.rejection;
  } else if (r.state == RequestReader::State::Parsed) {
    out.verdict = Verdict::Accepted;
    out.headLength = r.headLength;
    out.fields = describe(req);
    for (const Header& h : req.headers) out.headers.emplace_back(h.name, h.value);
  }
  return out;
}

Outcome runWhole(const std::string& bytes) { return runReader(bytes, {}); }

Outcome runByteByByte(const std::string& bytes) {
  std::vector<std::size_t> sizes;
  for (std::size_t n = 1; n < bytes.size(); ++n) sizes.push_back(n);
  return runReader(bytes, sizes);
}

Outcome expected(const Case& c, const Outcome& actual) {
  Outcome out;
  out.verdict = c.verdict;
  out.rejection = c.rejection;
  if (c.verdict != Verdict::Accepted) return out;
  const Want& w = c.want;
  out.fields = describe({.method = w.method, .target = {}, .path = w.path, .query = w.query, .host = w.host,
                         .versionMajor = w.version[0] - '0', .versionMinor = w.version[2] - '0', .headers = {},
                         .framing = w.framing, .contentLength = w.contentLength, .hasHost = w.hasHost,
                         .asteriskTarget = w.asteriskTarget, .authorityTarget = w.authorityTarget, .preface = w.preface,
                         .wantsClose = w.wantsClose, .wantsKeepAlive = w.wantsKeepAlive,
                         .ambiguousFraming = w.ambiguousFraming, .expect = w.expect});
  out.headLength = c.input.size() - w.after;
  out.headers = w.headers.empty() ? actual.headers : w.headers;
  return out;
}

std::string render(const Outcome& o) {
  switch (o.verdict) {
    case Verdict::NeedsMore: return "needs more";
    case Verdict::Rejected: {
      const std::string_view answer = rejectionResponse(o.rejection);
      return "rejected: " + std::string(answer.substr(0, answer.find('\r')));
    }
    case Verdict::Accepted: break;
  }
  std::string s = "accepted head=" + std::to_string(o.headLength) + " " + o.fields;
  for (const auto& [name, value] : o.headers) s.append("\n  [").append(name).append("]: [").append(value).append("]");
  return s;
}

// Splits in two at every byte are for the short cases; the long ones are
// fed whole and one byte at a time.
constexpr std::size_t kMaxSplitInput = 4096;

TEST(RequestReader, EveryCaseWholeSplitAndOneByteAtATime) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Outcome whole = runWhole(c.input);
    EXPECT_EQ(render(whole), render(expected(c, whole)));
    EXPECT_EQ(render(runByteByByte(c.input)), render(whole)) << "one byte at a time differs from whole";
    for (std::size_t at = 1; at < c.input.size() && c.input.size() <= kMaxSplitInput; ++at)
      EXPECT_EQ(render(runReader(c.input, {at})), render(whole)) << "split after byte " << at << " differs from whole";
  }
}

// A connection asks before any byte has come, with no buffer at all: that
// is no request yet, and no request ever when the peer has left.
TEST(RequestReader, NoBytesAtAll) {
  Request req;
  std::vector<Header> headers;
  RequestReader waiting;
  EXPECT_EQ(waiting.read(std::span<char>(), false, req, headers).state, RequestReader::State::NeedMore);
  RequestReader left;
  EXPECT_EQ(left.read(std::span<char>(), true, req, headers).state, RequestReader::State::Ended);
}

TEST(LeadingLineBreaks, CountsAtMostFourCrOrLf) {
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"", 0}, {"GET", 0}, {" \r\n", 0}, {"\r\nGET", 2}, {"\n\nGET", 2}, {"\r\n\r\n", 4}, {"\n\r\n\r\n\r\n", 4}, {"\rX\n", 1},
  };
  for (const auto& [bytes, count] : cases) EXPECT_EQ(leadingLineBreaks(bytes), count) << '"' << bytes << '"';
}

}  // namespace
}  // namespace http_server
