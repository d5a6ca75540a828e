// Framing of request bodies: a Content-Length count, or the chunked transfer
// coding (chunk sizes, extensions, trailer fields). Pure: it is handed bytes
// and says how many belong to the body and whether the body is complete. The
// server uses it to throw away bodies that the handler left unread, so the
// next request on the connection starts at the right byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http_server/request.hpp"

namespace http_server {

class BodyDecoder {
 public:
  enum class State { NeedMore, Done, Malformed };
  struct Result {
    State state;
    std::size_t consumed;  // bytes of `input` that belong to the body (framing included)
  };

  BodyDecoder() = default;
  BodyDecoder(BodyFraming framing, std::uint64_t contentLength);

  /// Consumes body bytes from the front of `input`, counting payload bytes
  /// (the data itself, framing excluded) without going past `payloadBudget`
  /// payload bytes in total over all calls.
  Result consume(std::string_view input, std::uint64_t payloadBudget);

  /// Payload bytes seen so far.
  std::uint64_t payload() const { return payload_; }

  /// Payload bytes still to come when the size is known up front
  /// (Content-Length); -1 for chunked bodies.
  std::int64_t knownRemaining() const;

  bool done() const { return state_ == Phase::Done; }
  bool malformed() const { return state_ == Phase::Malformed; }

 private:
  enum class Phase : std::uint8_t { Length, ChunkSize, ChunkData, ChunkDataEnd, Trailer, Done, Malformed };

  std::size_t takePayload(std::string_view in, std::uint64_t payloadBudget);
  void sizeLineByte(char c);
  void dataEndByte(char c);
  void trailerByte(char c);

  Phase state_ = Phase::Done;
  std::uint64_t remaining_ = 0;  // Length / ChunkData: payload bytes left in this piece
  std::uint64_t payload_ = 0;
  std::size_t lineLength_ = 0;   // bytes of the current size or trailer line so far
  std::uint8_t digits_ = 0;      // hex digits of the current chunk size
  bool sawDigit_ = false;
  bool inExtension_ = false;
  bool afterSpace_ = false;
  bool lineEmpty_ = true;
  bool sawCR_ = false;
  bool sawColon_ = false;
};

}  // namespace http_server
