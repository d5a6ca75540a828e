// The requests that the server answers itself, with a raw response written
// straight onto the connection, and the exact bytes of each answer.
#pragma once

#include <cstdint>
#include <string_view>

namespace http_server {

enum class Rejection : std::uint8_t {
  /// The request was accepted.
  None,
  /// No end of the request line and headers within 1 MiB plus 4 KiB of slack.
  HeaderTooLarge,
  /// Version 1.1 or later with more than one Transfer-Encoding field, or one
  /// whose value is not "chunked" in any letter case.
  UnsupportedTransferEncoding,
  /// A version "HTTP/d.d" whose major digit is not 1, except the HTTP/2 preface.
  VersionNotSupported,
  /// Version 1.1 or later without a Host header, other than CONNECT and the preface.
  MissingHost,
  /// The one Host header's value holds a byte that no host can hold.
  MalformedHost,
  /// A header name made of token characters and at least one space.
  InvalidHeaderName,
  /// Anything else that cannot be parsed: request line, version text, header
  /// lines, control characters in values, several Host headers, differing or
  /// non-numeric Content-Length values, an early end of the connection.
  BadRequest,
};

/// The complete raw response for a rejection (empty for None).
std::string_view rejectionResponse(Rejection r);

/// Whether the connection lingers (half-close, 500 ms, close) after the answer.
inline bool rejectionLingers(Rejection r) { return r == Rejection::HeaderTooLarge; }

}  // namespace http_server
