// Reading a request head: pure, over byte views, no I/O.
//
// The connection feeds HeadScanner every byte of the current request as it
// arrives; the scanner looks only at new bytes for the end of the head (an
// empty line), watching the size limit and reading the request line as soon
// as it is complete. Once the head is whole, parseHead() takes the request
// line as the scanner found it and turns the header lines into a Request in
// straight-line steps, in the order the checks must be made. When the bytes
// that complete the request line hold the whole head, as they mostly do,
// parseWholeHead() reads it in one pass that finds its end on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "http_server/rejection.hpp"
#include "http_server/request.hpp"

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

/// Parses the complete head `head` (as found by HeadScanner, ending in the
/// empty line) whose request line the scanner read as `line`. Folded header
/// lines are joined in place, which is why the bytes are mutable. `headers`
/// is the connection's reusable header store: it is cleared, filled, and then
/// viewed by `request.headers`. Returns Rejection::None when the request is
/// accepted.
Rejection parseHead(std::span<char> head, const RequestLine& line, Request& request, std::vector<Header>& headers);

/// What parseWholeHead made of the bytes at hand.
struct WholeHead {
  std::size_t length = 0;  // the head's bytes, up to and including its empty line; 0: not read
  Rejection rejection = Rejection::None;
};

/// Parses the head at the front of `bytes`, the bytes at hand, whose request
/// line the scanner has just read as `line`, without looking for its end
/// first: when they end with a line end and hold the whole head within the
/// limit, with no folded line, the result is what the scanner and parseHead
/// would make of it. Otherwise its length is 0, `bytes` are as they were, and
/// the scanner has to find the end of the head.
WholeHead parseWholeHead(std::span<char> bytes, const RequestLine& line, Request& request, std::vector<Header>& headers);

/// The same for bytes that no scanner has seen: BadRequest unless they are
/// exactly one head whose request line is well formed.
Rejection parseHead(std::span<char> head, Request& request, std::vector<Header>& headers);

}  // namespace http_server
