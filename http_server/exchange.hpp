// One request's exchange once its head is parsed, with no I/O: the
// expectation check, the route, the handler or the router's own answer, how
// much of an unread body to read off, and then the response bytes and how
// the connection goes on. The connection drives it (reads the body off, sends
// the bytes, closes); so do the fuzzer and the micro-benchmark, over this
// very code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http_server/body_decoder.hpp"
#include "http_server/request.hpp"
#include "http_server/response.hpp"
#include "http_server/response_head.hpp"

namespace http_server {

/// A body announced with this many bytes or more is not read off at all, and
/// one that turns out to hold more is read no further: the connection ends
/// after the answer instead.
inline constexpr std::uint64_t kMaxReadOff = 256 * 1024;
/// What the body of an OPTIONS * request may hold before its connection ends.
inline constexpr std::uint64_t kMaxOptionsBody = 4096;

/// How the connection goes on once the answer is sent.
enum class Ending : std::uint8_t {
  KeepOpen,  // read the next request
  Close,     // close at once
  Linger,    // request bytes may still be on their way: stop sending, wait, then close
};

class Exchange {
 public:
  /// `response` is reset for `request` and holds the answer until finish().
  Exchange(const Request& request, Response& response);

  /// Runs the request and returns the payload bytes of its body to read off
  /// (through body()) before the answer can be finished: 0 for none. Reading
  /// stops at the body's end, at this budget, or when reading fails.
  std::uint64_t run(const Request& request);

  /// The request body's framing, for reading it off.
  BodyDecoder& body() { return body_; }

  /// Builds the answer into `out` once the body is read off. `readFailed`:
  /// the connection could not read the body to its end or the budget.
  /// `unread` is what the connection holds after the head (the rest of the
  /// body, and perhaps the next request), for a connection that ends.
  /// The request's views are no longer used.
  Ending finish(bool readFailed, std::string_view unread, std::string_view date, std::string& out);

 private:
  std::uint64_t planReadOff();

  Response& response_;
  BodyDecoder body_;
  Framing framing_;
  bool closing_;              // the connection's own reason to close
  bool optionsBody_ = false;  // reading off an OPTIONS * body, limited to kMaxOptionsBody
  bool tooLarge_ = false;     // a body announced too large to read off
  bool readingOff_ = false;   // a body is being read off
};

}  // namespace http_server
