// What a handler answers through: the status, headers and body of its
// response, and the console lines that must be out before it leaves. The
// server frames the response itself once the handler has returned (status
// line, Date, Content-Length or chunking, Content-Type when the handler set
// none, Connection), so a handler only says what it means.
#pragma once

#include <cstddef>
#include <string_view>

namespace http_server {

struct Request;
class ResponseWriter;

/// What answers a request: writes the response through the writer.
using Handler = void (*)(ResponseWriter&, const Request&);

class ResponseWriter {
 public:
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  /// Sets a response header, replacing one of the same name (letter case
  /// ignored). The views must stay valid until the response is finished, so
  /// they may not point into the request. Ignored once eight are set.
  void setHeader(std::string_view name, std::string_view value);

  /// Sets the status code, 200 unless called. Only the first call counts.
  void setStatus(int code);

  /// Appends body bytes and returns how many were taken: all of them, or
  /// none when the status allows no body (1xx, 204, 304).
  std::size_t write(std::string_view bytes);

 protected:
  // Only the server makes writers (see response.hpp).
  ResponseWriter() = default;
  ~ResponseWriter() = default;
};

/// Writes `line` on standard output as one whole write, after every line
/// written before it, and before the response of `w` leaves. It never makes
/// the handler wait: the server writes the line once the handler has
/// returned, and a line that standard output cannot take at once (a full
/// pipe, a paused terminal, a frozen file system) holds back only the
/// responses behind it. Failures are ignored: a closed or broken standard
/// output never stops a response.
void consoleWrite(ResponseWriter& w, std::string_view line);

}  // namespace http_server
