// Request and Header: what the parser makes of one request head.
//
// Every view points into the connection's read buffer and is valid until the
// connection reads more bytes into it: while the head is parsed and routed
// and the handler runs, not once the server reads off an unread body or goes
// on to the next request. Nothing here owns memory.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace http_server {

struct Header {
  std::string_view name;   // as sent: letter case kept
  std::string_view value;  // outer spaces and tabs trimmed, folded lines joined by one space
};

enum class BodyFraming : std::uint8_t {
  None,           // no body announced
  ContentLength,  // contentLength bytes follow the head
  Chunked,        // chunked transfer coding follows the head
};

enum class Expectation : std::uint8_t {
  None,      // no Expect header, or one that this request ignores
  Continue,  // "100-continue" on 1.1 or later with a body announced
  Failed,    // any other non-empty first Expect value: answered 417
};

struct Request {
  std::string_view method;
  std::string_view target;  // the request-target exactly as sent
  std::string_view path;    // its path, still percent-encoded ("" for an authority or "*")
  std::string_view query;   // the raw query after the first '?', without it
  std::string_view host;    // the Host header's value ("" when absent)
  int versionMajor = 1;
  int versionMinor = 1;
  std::span<const Header> headers;

  BodyFraming framing = BodyFraming::None;
  std::uint64_t contentLength = 0;  // meaningful for BodyFraming::ContentLength

  bool hasHost = false;
  bool asteriskTarget = false;   // target "*"
  bool authorityTarget = false;  // CONNECT host:port
  bool preface = false;          // PRI * HTTP/2.0
  bool wantsClose = false;       // a Connection header lists "close" (or the version is below 1.0)
  bool wantsKeepAlive = false;   // HTTP/1.0 (only) whose Connection header lists "keep-alive"
  bool ambiguousFraming = false; // chunked and Content-Length both sent: served, then closed
  Expectation expect = Expectation::None;

  bool versionAtLeast(int major, int minor) const {
    return versionMajor > major || (versionMajor == major && versionMinor >= minor);
  }
  bool isHead() const { return method == "HEAD"; }
  bool hasBody() const { return framing != BodyFraming::None; }
};

}  // namespace http_server
