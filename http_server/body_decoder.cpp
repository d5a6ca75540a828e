#include "http_server/body_decoder.hpp"

#include <algorithm>

#include "http_server/bytes.hpp"

namespace http_server {

namespace {
// A chunk-size line (size and extensions, its line end included) may not be
// longer than kMaxChunkLine, nor the trailer section as a whole longer than
// kMaxTrailerBytes: neither carries anything we keep.
constexpr std::size_t kMaxChunkLine = 4096;
constexpr std::size_t kMaxTrailerBytes = 1 << 20;
}  // namespace

BodyDecoder::BodyDecoder(BodyFraming framing, std::uint64_t contentLength) {
  switch (framing) {
    case BodyFraming::None:
      state_ = Phase::Done;
      break;
    case BodyFraming::ContentLength:
      state_ = contentLength ? Phase::Length : Phase::Done;
      remaining_ = contentLength;
      break;
    case BodyFraming::Chunked:
      state_ = Phase::ChunkSize;
      break;
  }
}

std::int64_t BodyDecoder::knownRemaining() const {
  if (state_ == Phase::Length) return static_cast<std::int64_t>(remaining_);
  if (state_ == Phase::Done) return 0;
  return -1;
}

BodyDecoder::Result BodyDecoder::consume(std::string_view in, std::uint64_t payloadBudget) {
  std::size_t i = 0;
  while (i < in.size() && state_ != Phase::Done && state_ != Phase::Malformed) {
    // A spent budget stops the body at once, before any framing that follows
    // the last payload byte, so that where the input happened to be cut
    // cannot change how many bytes were consumed. Only payload spends it,
    // so each phase of framing bytes runs to its end here.
    if (payload_ >= payloadBudget) return {State::NeedMore, i};
    switch (state_) {
      case Phase::Length:
      case Phase::ChunkData:
        i += takePayload(in.substr(i), payloadBudget);
        break;
      case Phase::ChunkSize:
        while (i < in.size() && state_ == Phase::ChunkSize) sizeLineByte(in[i++]);
        break;
      case Phase::ChunkDataEnd:
        while (i < in.size() && state_ == Phase::ChunkDataEnd) dataEndByte(in[i++]);
        break;
      case Phase::Trailer:
        while (i < in.size() && state_ == Phase::Trailer) trailerByte(in[i++]);
        break;
      case Phase::Done:
      case Phase::Malformed:
        break;
    }
  }
  if (state_ == Phase::Done) return {State::Done, i};
  if (state_ == Phase::Malformed) return {State::Malformed, i};
  return {State::NeedMore, i};
}

// Payload bytes, of the Content-Length body or of one chunk: as many as are
// here, the piece still wants and the budget allows (at least one, as the
// budget is not spent). The end of a chunk's data is followed by its CRLF.
std::size_t BodyDecoder::takePayload(std::string_view in, std::uint64_t payloadBudget) {
  const std::uint64_t n = std::min<std::uint64_t>({remaining_, payloadBudget - payload_, in.size()});
  payload_ += n;
  remaining_ -= n;
  if (remaining_ == 0) state_ = state_ == Phase::Length ? Phase::Done : Phase::ChunkDataEnd;
  return static_cast<std::size_t>(n);
}

// chunked-body = *chunk last-chunk trailer-section CRLF
// chunk        = chunk-size [ chunk-ext ] CRLF chunk-data CRLF
// chunk-ext    = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
// Every line of the framing ends in CRLF: size lines, the last chunk, trailer
// fields and the empty line that ends the body. Head lines may end in a bare
// LF, but a body framed by bare LFs could end at a different byte for a
// proxy in front of us than for us, and the bytes after it would then be one
// request to it and another to us.
//
// One byte of a chunk-size line. Extensions are skipped, but their bytes
// must still be text; a size of zero starts the trailer section.
void BodyDecoder::sizeLineByte(char c) {
  if (++lineLength_ > kMaxChunkLine) {
    state_ = Phase::Malformed;
  } else if (c == '\n') {
    if (!sawDigit_ || !sawCR_) {
      state_ = Phase::Malformed;
      return;
    }
    state_ = remaining_ ? Phase::ChunkData : Phase::Trailer;
    lineLength_ = 0;
    lineEmpty_ = true;
    sawCR_ = false;
  } else if (sawCR_) {  // a CR not followed by LF
    state_ = Phase::Malformed;
  } else if (c == '\r') {
    sawCR_ = true;
  } else if (inExtension_) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') state_ = Phase::Malformed;
  } else if (c == ';') {
    inExtension_ = true;
  } else if (c == ' ' || c == '\t') {
    afterSpace_ = sawDigit_;
    if (!sawDigit_) state_ = Phase::Malformed;
  } else if (const int v = hexDigitValue(c); v >= 0 && !afterSpace_ && digits_ < 16) {
    ++digits_;
    remaining_ = remaining_ << 4 | static_cast<std::uint64_t>(v);
    sawDigit_ = true;
  } else {
    state_ = Phase::Malformed;
  }
}

// One byte of the CRLF after a chunk's data; then the next size line.
void BodyDecoder::dataEndByte(char c) {
  if (!sawCR_) {
    if (c != '\r') state_ = Phase::Malformed;
    sawCR_ = true;
  } else if (c != '\n') {
    state_ = Phase::Malformed;
  } else {
    state_ = Phase::ChunkSize;
    sawCR_ = sawDigit_ = inExtension_ = afterSpace_ = false;
    digits_ = 0;
    lineLength_ = 0;
  }
}

// trailer-section = *( field-line CRLF ), then an empty line. Fields are
// skipped; a line must at least look like "name: value".
void BodyDecoder::trailerByte(char c) {
  if (++lineLength_ > kMaxTrailerBytes) {
    state_ = Phase::Malformed;
  } else if (c == '\n') {
    if (!sawCR_) {
      state_ = Phase::Malformed;
    } else if (lineEmpty_) {
      state_ = Phase::Done;
    } else if (!sawColon_) {
      state_ = Phase::Malformed;
    }
    lineEmpty_ = true;
    sawColon_ = false;
    sawCR_ = false;
  } else if (c == '\r' && !sawCR_) {
    sawCR_ = true;
  } else {
    if (sawCR_) state_ = Phase::Malformed;
    if (c == ':' && !lineEmpty_) sawColon_ = true;
    lineEmpty_ = false;
  }
}

}  // namespace http_server
