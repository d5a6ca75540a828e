#include "http_server/response_writer.hpp"

#include <cstring>

#include "http_server/bytes.hpp"
#include "http_server/response.hpp"
#include "http_server/sniff.hpp"

namespace http_server {

namespace {
// A reused response gives back storage that a rare large answer made it grow.
constexpr std::size_t kKeptCapacity = 64 * 1024;
constexpr std::size_t kSniffLength = 512;

Response& self(ResponseWriter* w) { return *static_cast<Response*>(w); }

template <typename Storage>
void clearKeepingLittle(Storage& storage) {
  if (storage.capacity() * sizeof(storage[0]) > kKeptCapacity) Storage().swap(storage);
  else storage.clear();
}
}  // namespace

void ResponseWriter::setHeader(std::string_view name, std::string_view value) {
  Response& r = self(this);
  for (std::size_t i = 0; i < r.headerCount_; ++i) {
    if (equalsIgnoreCase(r.headers_[i].name, name)) {
      r.headers_[i].value = value;
      return;
    }
  }
  if (r.headerCount_ < Response::kMaxHeaders) r.headers_[r.headerCount_++] = {name, value};
}

void ResponseWriter::setStatus(int code) {
  Response& r = self(this);
  if (r.status_ == 0) r.status_ = code;
}

std::size_t ResponseWriter::write(std::string_view bytes) {
  Response& r = self(this);
  if (!statusAllowsBody(r.status())) return 0;
  const std::size_t total = bytes.size();
  while (bytes.size() > Response::kBodyBufferSize - r.bodySize_) {
    if (r.bodySize_ == 0) {
      r.passOn(bytes);
      return total;
    }
    const std::size_t fit = Response::kBodyBufferSize - r.bodySize_;
    std::memcpy(r.bodyBuffer_.data() + r.bodySize_, bytes.data(), fit);
    r.bodySize_ = Response::kBodyBufferSize;
    bytes.remove_prefix(fit);
    r.passOn(r.buffered());
    r.bodySize_ = 0;
  }
  copyBytes(r.bodyBuffer_.data() + r.bodySize_, bytes);
  r.bodySize_ += bytes.size();
  return total;
}

void consoleWrite(ResponseWriter& w, std::string_view line) {
  if (line.empty()) return;
  Response& r = self(&w);
  r.consoleBytes_.append(line);
  r.consoleEnds_.push_back(static_cast<std::uint32_t>(r.consoleBytes_.size()));
}

void Response::reset(const Request& request) {
  request_ = RequestTraits{request.versionMajor, request.versionMinor, request.isHead(), request.wantsKeepAlive,
                           request.wantsClose, request.hasBody()};
  status_ = 0;
  headerCount_ = 0;
  bodySize_ = 0;
  clearKeepingLittle(scratch_);
  if (!consoleEnds_.empty()) {
    clearKeepingLittle(consoleBytes_);
    consoleEnds_.clear();
  }
  // Only a streamed body fills these.
  if (streamed_) {
    clearKeepingLittle(passedOn_);
    clearKeepingLittle(pieces_);
    sniffBytes_.clear();
    streamed_ = false;
  }
}

void Response::shed() {
  headerCount_ = 0;  // they may view the storage that goes
  clearKeepingLittle(scratch_);
  if (streamed_) {
    clearKeepingLittle(passedOn_);
    clearKeepingLittle(pieces_);
  }
}

std::string_view Response::header(std::string_view name) const {
  for (std::size_t i = 0; i < headerCount_; ++i)
    if (equalsIgnoreCase(headers_[i].name, name)) return headers_[i].value;
  return {};
}

std::string_view Response::sniffAnew(std::string_view bytes) const {
  const std::string_view type = detectContentType(bytes);
  if (bytes.size() <= kSniffMemo) {
    std::memcpy(sniffMemo_.data(), bytes.data(), bytes.size());
    sniffMemoSize_ = bytes.size();
    sniffMemoType_ = type;
  }
  return type;
}

// Each piece becomes one chunk on 1.1; a HEAD response keeps none of them.
void Response::passOn(std::string_view piece) {
  if (!streamed_) {
    streamed_ = true;
    sniffBytes_.assign(piece.substr(0, kSniffLength));
  }
  if (request_.head) return;
  passedOn_.append(piece);
  pieces_.push_back(piece.size());
}

}  // namespace http_server
