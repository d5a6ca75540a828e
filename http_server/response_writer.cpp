#include "http_server/response_writer.hpp"

#include <charconv>
#include <cstring>

#include "http_server/request_parser.hpp"
#include "http_server/sniff.hpp"

namespace http_server {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool lessIgnoreCase(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i)
    if (lower(a[i]) != lower(b[i])) return lower(a[i]) < lower(b[i]);
  return a.size() < b.size();
}

// 1xx, 204 and 304 responses carry no body.
bool bodyAllowedForStatus(int status) {
  return !(status >= 100 && status <= 199) && status != 204 && status != 304;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return {};
  }
}

void appendNumber(std::string& out, std::uint64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

void appendHex(std::string& out, std::uint64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n, 16);
  out.append(digits, end);
}

void appendLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

}  // namespace

ResponseWriter::ResponseWriter(const Request& request)
    : head_(request.isHead()),
      atLeast11_(request.atLeast11()),
      keepAlive10_(request.wantsKeepAlive10),
      wantsClose_(request.wantsClose),
      hasBody_(request.hasBody()) {}

void ResponseWriter::setHeader(std::string_view name, std::string_view value) {
  for (std::size_t i = 0; i < headerCount_; ++i) {
    if (equalsIgnoreCase(headers_[i].name, name)) {
      headers_[i].value = value;
      return;
    }
  }
  if (headerCount_ < kMaxHeaders) headers_[headerCount_++] = {name, value};
}

void ResponseWriter::writeHeader(int status) {
  if (status_ == 0) status_ = status;
}

std::string_view ResponseWriter::header(std::string_view name) const {
  for (std::size_t i = 0; i < headerCount_; ++i)
    if (equalsIgnoreCase(headers_[i].name, name)) return headers_[i].value;
  return {};
}

// The body goes through a 2,048-byte buffer. A body that outgrows it is
// passed on in pieces, as a stream with no length known up front: each piece
// becomes one chunk on 1.1, and 1.0 ends the body by closing.
std::size_t ResponseWriter::write(std::string_view bytes) {
  if (!bodyAllowedForStatus(status_ ? status_ : 200)) return 0;
  const std::size_t total = bytes.size();
  while (bytes.size() > kBodyBufferSize - bodySize_) {
    if (bodySize_ == 0) {
      flushPiece(bytes);
      return total;
    }
    const std::size_t fit = kBodyBufferSize - bodySize_;
    std::memcpy(bodyBuffer_.data() + bodySize_, bytes.data(), fit);
    bodySize_ = kBodyBufferSize;
    bytes.remove_prefix(fit);
    flushPiece({bodyBuffer_.data(), bodySize_});
    bodySize_ = 0;
  }
  std::memcpy(bodyBuffer_.data() + bodySize_, bytes.data(), bytes.size());
  bodySize_ += bytes.size();
  return total;
}

void ResponseWriter::flushPiece(std::string_view piece) {
  if (!streaming_) {
    streaming_ = true;
    sniffBytes_.assign(piece.substr(0, 512));
  }
  if (head_) return;  // a HEAD response never carries the body
  overflow_.append(piece);
  pieces_.push_back(piece.size());
}

ResponseWriter::Plan ResponseWriter::plan(bool closing) const {
  Plan p;
  const int status = status_ ? status_ : 200;
  const bool bodyAllowed = bodyAllowedForStatus(status);
  const std::string_view handlerLength = header("Content-Length");
  const bool hasTE = !header("Transfer-Encoding").empty();
  std::uint64_t declared = 0;
  const bool autoLength = !streaming_ && !hasTE && bodyAllowed && handlerLength.empty() && (!head_ || bodySize_ > 0);
  const bool hasLength = autoLength || (!handlerLength.empty() && std::from_chars(handlerLength.data(), handlerLength.data() + handlerLength.size(), declared).ec == std::errc{});

  p.closeAfterReply = closing;
  if (keepAlive10_ && (head_ || hasLength || !bodyAllowed)) {
    if (header("Connection").empty()) p.connection = "keep-alive";
  } else if (!atLeast11_ || wantsClose_) {
    p.closeAfterReply = true;
  }
  if (header("Connection") == "close") p.closeAfterReply = true;
  // Reading a body the handler left is only worth it for a connection that
  // will carry another request.
  p.discardBody = hasBody_ && !p.closeAfterReply;
  return p;
}

bool ResponseWriter::finish(Plan plan, Discard discard, std::string_view date, std::string& out) const {
  const int status = status_ ? status_ : 200;
  const bool bodyAllowed = bodyAllowedForStatus(status);
  const std::string_view handlerLength = header("Content-Length");
  const std::string_view handlerTE = header("Transfer-Encoding");
  const std::string_view handlerConnection = header("Connection");
  bool close = plan.closeAfterReply;
  std::string_view connection = plan.connection ? plan.connection : "";
  bool dropHandlerConnection = false;

  if (discard == Discard::TooLarge) {
    close = true;
    connection = "close";
    dropHandlerConnection = true;
  } else if (discard == Discard::Failed) {
    close = true;
  }

  const bool autoLength = !streaming_ && handlerTE.empty() && bodyAllowed && handlerLength.empty() && (!head_ || bodySize_ > 0);
  const bool hasLength = autoLength || !handlerLength.empty();

  std::string_view contentType;
  const std::string_view sniffed = streaming_ ? std::string_view(sniffBytes_) : std::string_view(bodyBuffer_.data(), bodySize_);
  if (bodyAllowed && header("Content-Type").empty() && handlerTE.empty() && !sniffed.empty())
    contentType = detectContentType(sniffed);

  // Framing of the body that follows the head.
  bool chunked = false;
  bool dropHandlerTE = false;
  if (head_ || !bodyAllowed || status == 204 || hasLength) {
    dropHandlerTE = true;
  } else if (atLeast11_) {
    if (equalsIgnoreCase(handlerTE, "identity")) {
      close = true;
      dropHandlerTE = true;
    } else {
      chunked = true;
      dropHandlerTE = true;
    }
  } else {
    close = true;
    dropHandlerTE = true;
  }

  if (close && !headerHasToken(handlerConnection, "close")) {
    dropHandlerConnection = true;
    if (atLeast11_) connection = "close";
  }

  // Status line.
  out.append(atLeast11_ ? "HTTP/1.1 " : "HTTP/1.0 ");
  appendNumber(out, static_cast<std::uint64_t>(status));
  out.push_back(' ');
  if (std::string_view reason = reasonPhrase(status); !reason.empty()) {
    out.append(reason);
  } else {
    out.append("status code ");
    appendNumber(out, static_cast<std::uint64_t>(status));
  }
  out.append("\r\n");

  // The handler's own headers, sorted by name.
  std::array<const Field*, kMaxHeaders> sorted{};
  std::size_t count = 0;
  for (std::size_t i = 0; i < headerCount_; ++i) {
    const Field& f = headers_[i];
    if ((dropHandlerConnection && equalsIgnoreCase(f.name, "Connection")) ||
        (dropHandlerTE && equalsIgnoreCase(f.name, "Transfer-Encoding")) ||
        (chunked && equalsIgnoreCase(f.name, "Content-Length")))
      continue;
    std::size_t j = count++;
    while (j > 0 && lessIgnoreCase(f.name, sorted[j - 1]->name)) {
      sorted[j] = sorted[j - 1];
      --j;
    }
    sorted[j] = &f;
  }
  for (std::size_t i = 0; i < count; ++i) appendLine(out, sorted[i]->name, sorted[i]->value);

  if (header("Date").empty()) appendLine(out, "Date", date);
  if (autoLength) {
    out.append("Content-Length: ");
    appendNumber(out, bodySize_);
    out.append("\r\n");
  }
  if (!contentType.empty()) appendLine(out, "Content-Type", contentType);
  if (!connection.empty()) appendLine(out, "Connection", connection);
  if (chunked) appendLine(out, "Transfer-Encoding", "chunked");
  out.append("\r\n");

  if (head_ || !bodyAllowed) return close;
  if (!chunked) {
    if (streaming_) out.append(overflow_);
    out.append(bodyBuffer_.data(), bodySize_);
    return close;
  }
  std::size_t at = 0;
  for (std::size_t n : pieces_) {
    appendHex(out, n);
    out.append("\r\n");
    out.append(overflow_, at, n);
    out.append("\r\n");
    at += n;
  }
  if (bodySize_ > 0) {
    appendHex(out, bodySize_);
    out.append("\r\n");
    out.append(bodyBuffer_.data(), bodySize_);
    out.append("\r\n");
  }
  out.append("0\r\n\r\n");
  return close;
}

}  // namespace http_server
