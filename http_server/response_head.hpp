// Framing a finished response and writing it out. How a response goes out is
// decided once, into one Framing value, when its handler has returned: what
// its head says about the body (Content-Length, chunking, Content-Type), and
// whether the connection stays open after it. The same value tells whether
// the request's unread body must first be read off, and its outcome settles
// the rest. The head then lists, in this order:
//   status line, handler headers sorted by name, Date, Content-Length,
//   Content-Type, Connection, Transfer-Encoding, empty line, body.
#pragma once

#include <string>
#include <string_view>

#include "http_server/response.hpp"

namespace http_server {

/// What became of a request body that the handler left unread.
enum class BodyFate {
  Done,      // read off to its end, or there was none to read
  TooLarge,  // too large to read off: the connection ends after the answer
  Failed,    // malformed, or the connection failed while reading it
};

struct Framing {
  int status = 200;
  bool bodyAllowed = true;        // the status allows a body
  bool autoLength = false;        // Content-Length is the buffered body's length
  bool chunked = false;           // the body goes out in chunks
  bool close = false;             // the connection ends after this response
  bool readOffBody = false;       // the unread request body is read off before the answer
  bool dropConnection = false;    // the handler's own Connection header is left out
  bool dropTransferEncoding = false;  // the handler's own Transfer-Encoding is left out
  std::string_view connection;    // the Connection line the server adds, if any
  std::string_view contentType;   // the sniffed Content-Type, if any
};

/// Frames `response` once its handler has returned. `closing` is the
/// connection's own reason to close (an expectation it will not meet, a body
/// framed two ways, the HTTP/2 preface).
Framing frameResponse(const Response& response, bool closing);

/// Settles the framing with what became of the unread request body.
void settleFraming(Framing& framing, const Response& response, BodyFate fate);

/// Appends the whole response, head and (unless HEAD) body, to `out`.
void appendResponse(const Response& response, const Framing& framing, std::string_view date, std::string& out);

}  // namespace http_server
