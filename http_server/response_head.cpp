#include "http_server/response_head.hpp"

#include <array>
#include <charconv>
#include <cstdint>

#include "http_server/bytes.hpp"
#include "http_server/sniff.hpp"

namespace http_server {

namespace {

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

void appendNumber(std::string& out, std::uint64_t n, int base = 10) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n, base);
  out.append(digits, end);
}

void appendLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

bool isNumber(std::string_view text) {
  std::uint64_t ignored = 0;
  return !text.empty() &&
         std::from_chars(text.data(), text.data() + text.size(), ignored).ec == std::errc{};
}

}  // namespace

Framing frameResponse(const Response& r, bool closing) {
  const RequestTraits& request = r.request();
  const std::string_view handlerLength = r.header("Content-Length");
  const std::string_view handlerTE = r.header("Transfer-Encoding");
  const std::string_view handlerConnection = r.header("Connection");
  Framing f;
  f.status = r.status();
  f.bodyAllowed = statusAllowsBody(f.status);
  f.autoLength = !r.streamed() && handlerTE.empty() && f.bodyAllowed && handlerLength.empty() &&
                 (!request.head || !r.buffered().empty());

  // Whether the connection stays: 1.1 unless asked to close, 1.0 only when
  // asked to keep it and the length of this response is known.
  f.close = closing;
  const bool knownLength = f.autoLength || isNumber(handlerLength);
  if (request.wantsKeepAlive && (request.head || knownLength || !f.bodyAllowed)) {
    if (handlerConnection.empty()) f.connection = "keep-alive";
  } else if (!request.versionAtLeast(1, 1) || request.wantsClose) {
    f.close = true;
  }
  if (handlerConnection == "close") f.close = true;
  // Reading a body the handler left is only worth it for a connection that
  // will carry another request.
  f.readOffBody = request.hasBody && !f.close;

  const std::string_view sniffed = r.firstBytes();
  if (f.bodyAllowed && r.header("Content-Type").empty() && handlerTE.empty() && !sniffed.empty())
    f.contentType = detectContentType(sniffed);

  // A body of unknown length goes out chunked on 1.1 and ends with the
  // connection on 1.0; the handler's own Transfer-Encoding never stands.
  f.dropTransferEncoding = true;
  const bool hasLength = f.autoLength || !handlerLength.empty();
  if (request.head || !f.bodyAllowed || hasLength) {
    // nothing more to frame
  } else if (request.versionAtLeast(1, 1) && !equalsIgnoreCase(handlerTE, "identity")) {
    f.chunked = true;
  } else {
    f.close = true;
  }
  return f;
}

void settleFraming(Framing& f, const Response& r, BodyFate fate) {
  if (fate == BodyFate::TooLarge) {
    f.close = true;
    f.connection = "close";
    f.dropConnection = true;
  } else if (fate == BodyFate::Failed) {
    f.close = true;
  }
  // A 1.1 client is told of the close; a 1.0 client expects it anyway.
  if (f.close && !headerHasToken(r.header("Connection"), "close")) {
    f.dropConnection = true;
    if (r.request().versionAtLeast(1, 1)) f.connection = "close";
  }
}

void appendResponse(const Response& r, const Framing& f, std::string_view date, std::string& out) {
  const RequestTraits& request = r.request();
  out.append(request.versionAtLeast(1, 1) ? "HTTP/1.1 " : "HTTP/1.0 ");
  appendNumber(out, static_cast<std::uint64_t>(f.status));
  out.push_back(' ');
  if (std::string_view reason = reasonPhrase(f.status); !reason.empty()) {
    out.append(reason);
  } else {
    out.append("status code ");
    appendNumber(out, static_cast<std::uint64_t>(f.status));
  }
  out.append("\r\n");

  // The handler's own headers, sorted by name.
  std::array<const Response::Field*, Response::kMaxHeaders> sorted{};
  std::size_t count = 0;
  for (const Response::Field& field : r.headers()) {
    if ((f.dropConnection && equalsIgnoreCase(field.name, "Connection")) ||
        (f.dropTransferEncoding && equalsIgnoreCase(field.name, "Transfer-Encoding")) ||
        (f.chunked && equalsIgnoreCase(field.name, "Content-Length")))
      continue;
    std::size_t j = count++;
    while (j > 0 && lessIgnoreCase(field.name, sorted[j - 1]->name)) {
      sorted[j] = sorted[j - 1];
      --j;
    }
    sorted[j] = &field;
  }
  for (std::size_t i = 0; i < count; ++i) appendLine(out, sorted[i]->name, sorted[i]->value);

  if (r.header("Date").empty()) appendLine(out, "Date", date);
  if (f.autoLength) {
    out.append("Content-Length: ");
    appendNumber(out, r.buffered().size());
    out.append("\r\n");
  }
  if (!f.contentType.empty()) appendLine(out, "Content-Type", f.contentType);
  if (!f.connection.empty()) appendLine(out, "Connection", f.connection);
  if (f.chunked) appendLine(out, "Transfer-Encoding", "chunked");
  out.append("\r\n");

  if (request.head || !f.bodyAllowed) return;
  if (!f.chunked) {
    out.append(r.passedOn());
    out.append(r.buffered());
    return;
  }
  std::size_t at = 0;
  const std::string_view passedOn = r.passedOn();
  for (std::size_t n : r.pieces()) {
    appendNumber(out, n, 16);
    out.append("\r\n");
    out.append(passedOn.substr(at, n));
    out.append("\r\n");
    at += n;
  }
  if (!r.buffered().empty()) {
    appendNumber(out, r.buffered().size(), 16);
    out.append("\r\n");
    out.append(r.buffered());
    out.append("\r\n");
  }
  out.append("0\r\n\r\n");
}

}  // namespace http_server
