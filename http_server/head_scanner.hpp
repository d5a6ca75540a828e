// Where a request head ends, found as its bytes arrive: pure, no I/O.
//
// The connection feeds HeadScanner every byte of the current request as it
// arrives; the scanner looks only at new bytes for the end of the head (an
// empty line), watching the size limit and reading the request line as soon
// as it is complete: the method, the target's form, path and query, and the
// version. A bad request line is answered without waiting for the headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http_server/rejection.hpp"

namespace http_server {

/// The request line and headers together may take this many bytes.
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
/// Bytes of slack past kMaxHeaderBytes before a head counts as too large.
inline constexpr std::size_t kHeaderSlack = 4096;
inline constexpr std::size_t kHeadLimit = kMaxHeaderBytes + kHeaderSlack;

/// A well-formed request line as the scanner found it: where its parts lie,
/// as offsets from the head's first byte (the bytes may move between two
/// reads, the offsets stay true), and what its target and version say.
struct RequestLine {
  std::uint32_t length = 0;  // the line with its line end; 0 until it is complete
  std::uint32_t methodEnd = 0;
  std::uint32_t targetStart = 0, targetEnd = 0;
  std::uint32_t pathStart = 0, pathEnd = 0;    // empty for "*" and an authority
  std::uint32_t queryStart = 0, queryEnd = 0;  // after the first '?', without it
  std::uint8_t versionMajor = 0, versionMinor = 0;
  bool asteriskTarget = false;   // "*"
  bool authorityTarget = false;  // CONNECT host:port
};

class HeadScanner {
 public:
  enum class State { NeedMore, Complete, Rejected };
  struct Result {
    State state;
    std::size_t headLength = 0;  // Complete: bytes up to and including the empty line
    Rejection rejection = Rejection::None;
  };

  /// `buffered` is every byte of the current request received so far (always
  /// starting at the request's first byte, longer on each call).
  Result scan(std::string_view buffered);

  /// What an end of the stream means now: BadRequest once any byte of a
  /// request has arrived (a request cut off), None before that.
  static Rejection cutOff(std::string_view buffered) {
    return buffered.empty() ? Rejection::None : Rejection::BadRequest;
  }

  /// scan() up to the end of the request line and no further: Rejected or
  /// NeedMore, also once the line is read, which requestLine() then tells.
  Result scanRequestLine(std::string_view buffered);

  /// The request line, once it was found complete and well formed (its
  /// length is 0 until then).
  const RequestLine& requestLine() const { return line_; }

  void reset() { *this = HeadScanner{}; }

 private:
  std::size_t scanned_ = 0;    // bytes already looked at
  std::size_t lineStart_ = 0;  // start of the line being scanned
  RequestLine line_;
};

/// How many CR and LF bytes (at most 4) lead `bytes`: skipped in front of the
/// request after a POST, for old clients that end a body with a line break.
std::size_t leadingLineBreaks(std::string_view bytes);

}  // namespace http_server
