// The handler's ResponseWriter: headers it sets, its status, and the 2,048-byte
// body buffer; and the finished response head built from them once the handler
// has returned, in the order clients see it:
//   status line, handler headers sorted by name, Date, Content-Length,
//   Content-Type, Connection, Transfer-Encoding, empty line, body.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "http_server/request.hpp"

namespace http_server {

class ResponseWriter {
 public:
  static constexpr std::size_t kBodyBufferSize = 2048;
  static constexpr std::size_t kMaxHeaders = 8;

  /// Takes what it needs of the request up front: the request's bytes may
  /// move while the facility reads off an unread body.
  explicit ResponseWriter(const Request& request);
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  /// Sets a response header, replacing one of the same name (letter case
  /// ignored). The views must stay valid until the response is finished, so
  /// they may not point into the request. Ignored when kMaxHeaders are set.
  void setHeader(std::string_view name, std::string_view value);

  /// Sets the status code (200 unless called). Only the first call counts.
  void writeHeader(int status);

  /// Appends body bytes; returns how many were taken (all of them).
  std::size_t write(std::string_view bytes);

  // ---- used by the facility once the handler has returned ----

  /// How the facility will end the connection, decided before the head is
  /// written. `closing` is the connection's own reason to close (the request
  /// asked for it, a 100-continue body left unread, ambiguous framing).
  struct Plan {
    bool closeAfterReply = false;
    const char* connection = nullptr;  // "keep-alive", "close" or none
    bool discardBody = false;          // the request body must be read off first
  };
  Plan plan(bool closing) const;

  /// The fate of a body the facility read off and threw away.
  enum class Discard { Done, TooLarge, Failed };

  /// Appends the whole response (head, and the body unless HEAD) to `out` and
  /// returns whether the connection closes after it.
  bool finish(Plan plan, Discard discard, std::string_view date, std::string& out) const;

  int status() const { return status_; }
  std::string_view header(std::string_view name) const;

 private:
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  void flushPiece(std::string_view piece);

  bool head_;
  bool atLeast11_;
  bool keepAlive10_;
  bool wantsClose_;
  bool hasBody_;
  bool streaming_ = false;  // the body outgrew the buffer: no length up front
  int status_ = 0;
  std::size_t headerCount_ = 0;
  std::array<Field, kMaxHeaders> headers_{};
  std::size_t bodySize_ = 0;
  std::array<char, kBodyBufferSize> bodyBuffer_;
  // The rare body that outgrows the buffer: the pieces passed on so far.
  std::string overflow_;
  std::vector<std::size_t> pieces_;
  std::string sniffBytes_;  // the first piece's first 512 bytes
};

}  // namespace http_server
