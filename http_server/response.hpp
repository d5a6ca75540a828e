// A response as its handler (or the router) leaves it: status, headers and
// body, with what the framing needs to know of the request it answers. The
// handler sees it only as a ResponseWriter; the head builder reads it whole.
//
// The body goes through a 2,048-byte buffer. A body that outgrows it is
// passed on in pieces, as a stream whose length is not known up front.
#pragma once

#include <array>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http_server/bytes.hpp"
#include "http_server/request.hpp"
#include "http_server/response_writer.hpp"

namespace http_server {

/// What the framing of a response depends on in its request, taken when the
/// response starts: the request's bytes may move while its body is read off.
struct RequestTraits {
  int versionMajor = 1;
  int versionMinor = 1;
  bool head = false;           // method HEAD: the same head, no body
  bool wantsKeepAlive = false; // HTTP/1.0 whose Connection header lists keep-alive
  bool wantsClose = false;     // the Connection header lists close
  bool hasBody = false;        // a body was announced

  bool versionAtLeast(int major, int minor) const {
    return versionMajor > major || (versionMajor == major && versionMinor >= minor);
  }
};

/// The last plain answer built for a response (no header of the handler's
/// own, a short body all in the buffer), with copies of what it was built
/// from. The head builder copies it when asked for the same answer again,
/// as a keep-alive connection asks for the greeting, whose bytes change only
/// with the Date, once a second.
struct AnswerMemo {
  static constexpr std::size_t kPartSize = 64;
  static constexpr std::size_t kAnswerSize = 320;
  enum Part { Date, ContentType, Connection, Body, kParts };

  int status = 0;  // 0 until an answer is remembered
  bool atLeast11 = false;
  bool withBody = false;
  bool autoLength = false;
  std::array<std::array<char, kPartSize>, kParts> parts;
  std::array<std::size_t, kParts> partSizes{};
  std::array<char, kAnswerSize> answer;
  std::size_t answerSize = 0;

  std::string_view part(Part p) const { return {parts[p].data(), partSizes[p]}; }
};

/// The console lines a handler wrote, back to back: line i ends at ends[i].
struct ConsoleLines {
  std::string_view bytes;
  std::span<const std::uint32_t> ends;
  bool empty() const { return ends.empty(); }
};

class Response final : public ResponseWriter {
 public:
  static constexpr std::size_t kBodyBufferSize = 2048;
  static constexpr std::size_t kMaxHeaders = 8;

  struct Field {
    std::string_view name;
    std::string_view value;
  };

  Response() = default;

  /// Starts over as the response to `request`. A reused response keeps the
  /// storage it grew, unless that grew large.
  void reset(const Request& request);
  /// Its answer's bytes are built: what only building them needed goes now
  /// where it grew large (a long redirect's Location, a large body), rather
  /// than wait for the next request, which a client that does not read
  /// never sends.
  void shed();

  const RequestTraits& request() const { return request_; }
  /// The status the handler set, or 200.
  int status() const { return status_ != 0 ? status_ : 200; }
  /// The value of the header set under `name` (letter case ignored), or "".
  std::string_view header(std::string_view name) const;
  std::span<const Field> headers() const { return {headers_.data(), headerCount_}; }

  /// The body still in the buffer (all of it unless streamed()).
  std::string_view buffered() const { return {bodyBuffer_.data(), bodySize_}; }
  /// Whether the body outgrew the buffer and was passed on in pieces.
  bool streamed() const { return streamed_; }
  /// The pieces passed on so far, back to back, and the size of each.
  std::string_view passedOn() const { return passedOn_; }
  std::span<const std::size_t> pieces() const { return pieces_; }
  /// The first bytes of the body, at most 512, for content sniffing.
  std::string_view firstBytes() const { return streamed_ ? std::string_view(sniffBytes_) : buffered(); }
  /// The Content-Type that firstBytes() are sniffed as. A short body is
  /// remembered with its type across resets, so a handler that answers the
  /// same bytes every time has them sniffed once.
  std::string_view sniffedType() const {
    const std::string_view bytes = firstBytes();
    if (bytes.size() == sniffMemoSize_ && sameBytes(bytes, {sniffMemo_.data(), sniffMemoSize_})) return sniffMemoType_;
    return sniffAnew(bytes);
  }

  /// What the handler wrote for standard output, each line to go out whole.
  ConsoleLines consoleLines() const { return {consoleBytes_, consoleEnds_}; }

  /// Where the router builds a redirect's Location, which a header then views.
  std::string& scratch() { return scratch_; }

  /// The head builder's memo of its last plain answer, kept across resets.
  AnswerMemo& answerMemo() const { return answerMemo_; }

 private:
  friend class ResponseWriter;
  friend void consoleWrite(ResponseWriter& w, std::string_view line);
  void passOn(std::string_view piece);
  std::string_view sniffAnew(std::string_view bytes) const;

  RequestTraits request_;
  int status_ = 0;
  std::size_t headerCount_ = 0;
  std::array<Field, kMaxHeaders> headers_{};
  std::size_t bodySize_ = 0;
  bool streamed_ = false;
  std::array<char, kBodyBufferSize> bodyBuffer_;
  std::string passedOn_;
  std::vector<std::size_t> pieces_;
  std::string sniffBytes_;
  std::string scratch_;
  std::string consoleBytes_;
  std::vector<std::uint32_t> consoleEnds_;
  static constexpr std::size_t kSniffMemo = 32;
  mutable std::array<char, kSniffMemo> sniffMemo_{};
  mutable std::size_t sniffMemoSize_ = ~std::size_t{0};  // nothing remembered yet: no body is this long
  mutable std::string_view sniffMemoType_;
  mutable AnswerMemo answerMemo_;
};

/// Whether a response with this status may carry a body: not 1xx, 204 or 304.
constexpr bool statusAllowsBody(int status) {
  return !(status >= 100 && status <= 199) && status != 204 && status != 304;
}

}  // namespace http_server
