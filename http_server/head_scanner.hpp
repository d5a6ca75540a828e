// Where a request head ends, found as its bytes arrive: pure, no I/O.
//
// The reader hands HeadScanner every byte of the current request so far, on
// each read. The scanner looks only at the bytes it has not looked at yet,
// for the two line ends that matter: the first one, which completes the
// request line (so that a bad one is answered before the rest of the head
// has come), and the empty line that ends the head, which must come within
// kHeadLimit bytes. What the lines say is the parser's to judge.
#pragma once

#include <cstddef>
#include <string_view>

namespace http_server {

/// The request line and headers together may take this many bytes.
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
/// Bytes of slack past kMaxHeaderBytes before a head counts as too large.
inline constexpr std::size_t kHeaderSlack = 4096;
inline constexpr std::size_t kHeadLimit = kMaxHeaderBytes + kHeaderSlack;

class HeadScanner {
 public:
  enum class State {
    NeedMore,  // no end of the head in the bytes so far, which are within the limit
    Complete,  // the first `length` bytes hold the whole head: they end with its empty line or a later one
    TooLarge,  // no end of the head within the first kHeadLimit bytes
  };
  struct Result {
    State state;
    std::size_t length = 0;
  };

  /// `buffered` is every byte of the current request received so far: from
  /// its first byte, the same bytes again with more behind them on each
  /// call, until the result is Complete or TooLarge. The head ends with the
  /// first empty line after the request line; when the bytes end with an
  /// empty line, the head has ended by then, and Complete says only that.
  Result scan(std::string_view buffered);

  /// The length of the request line with its line end, once its line end
  /// has come within the limit; 0 before.
  std::size_t requestLineLength() const { return requestLineLength_; }

  void reset() { *this = HeadScanner{}; }

 private:
  std::size_t scanned_ = 0;    // bytes already looked at
  std::size_t lineStart_ = 0;  // where the line being looked at starts
  std::size_t requestLineLength_ = 0;
};

}  // namespace http_server
