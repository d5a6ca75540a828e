// One connection between answers: where its next request starts, and the one
// entry that reads that request's head. Pure, no I/O. The connection hands
// over every byte it holds and whether the peer has ended its side; the
// reader has the scanner look for the end of the head, and the parser judge
// the request line as soon as it has come and read the head once it is
// whole. It says to read more, to close without a word, to answer with a
// rejection, or that the head is parsed.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "http_server/head_scanner.hpp"
#include "http_server/rejection.hpp"
#include "http_server/request.hpp"

namespace http_server {

class RequestReader {
 public:
  enum class State {
    NeedMore,  // read more bytes and ask again
    Ended,     // the peer left between requests: close without an answer
    Rejected,  // answer `rejection` and close
    Parsed,    // `request` holds the head, whose bytes are [skip, skip + headLength)
  };
  struct Result {
    State state;
    Rejection rejection = Rejection::None;
    std::size_t skip = 0;        // line breaks in front of the head, to be dropped
    std::size_t headLength = 0;  // the head's bytes, up to and including its empty line
  };

  /// Looks for the next request in `buffered`, every byte the connection
  /// holds of it (the same bytes again, with more behind them, on each call
  /// until a result other than NeedMore). `ended`: no more bytes will come.
  /// On Parsed, `request` views the head's bytes (folded lines are joined
  /// in place) and `headers` is the store its header list lives in.
  Result read(std::span<char> buffered, bool ended, Request& request, std::vector<Header>& headers);

  /// The answer to the parsed request is finished and the connection goes
  /// on: read the next request by the rules for a connection in use.
  void next();

  /// What carries over from one request to the next on a connection: for a
  /// reader that starts afresh there (restart()).
  struct Rules {
    bool reused = false;     // an earlier request was answered
    bool afterPost = false;  // and it was a POST
  };
  Rules rules() const { return {reused_, afterPost_}; }
  void restart(Rules rules);

 private:
  HeadScanner scanner_;
  std::size_t skip_ = 0;
  bool started_ = false;     // the request's first bytes have been looked at
  bool lineJudged_ = false;  // its request line came before the rest of its head, and was judged
  bool reused_ = false;      // an earlier request was answered on this connection
  bool afterPost_ = false;   // and it was a POST
  bool lastWasPost_ = false;
};

/// How many CR and LF bytes (at most 4) lead `bytes`: skipped in front of the
/// request after a POST, for old clients that end a body with a line break.
std::size_t leadingLineBreaks(std::string_view bytes);

}  // namespace http_server
