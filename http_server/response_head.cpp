#include "http_server/response_head.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

#include "http_server/bytes.hpp"

namespace http_server {

namespace {

// The status code and its reason phrase, as the status line shows them; ""
// for a code without a known phrase.
std::string_view statusText(int status) {
  if (status == 200) return "200 OK";  // most answers, ahead of the search below
  switch (status) {
    case 100: return "100 Continue";
    case 101: return "101 Switching Protocols";
    case 200: return "200 OK";
    case 201: return "201 Created";
    case 202: return "202 Accepted";
    case 204: return "204 No Content";
    case 206: return "206 Partial Content";
    case 301: return "301 Moved Permanently";
    case 302: return "302 Found";
    case 303: return "303 See Other";
    case 304: return "304 Not Modified";
    case 307: return "307 Temporary Redirect";
    case 308: return "308 Permanent Redirect";
    case 400: return "400 Bad Request";
    case 401: return "401 Unauthorized";
    case 403: return "403 Forbidden";
    case 404: return "404 Not Found";
    case 405: return "405 Method Not Allowed";
    case 408: return "408 Request Timeout";
    case 411: return "411 Length Required";
    case 413: return "413 Request Entity Too Large";
    case 417: return "417 Expectation Failed";
    case 431: return "431 Request Header Fields Too Large";
    case 500: return "500 Internal Server Error";
    case 501: return "501 Not Implemented";
    case 503: return "503 Service Unavailable";
    case 505: return "505 HTTP Version Not Supported";
    default: return {};
  }
}

constexpr std::size_t kMaxDigits = 20;  // of a 64-bit number in decimal, more than in hex

// Writes `n` in `base` (10, or 16 in lower case) at `at`, at most kMaxDigits.
char* copyNumber(char* at, std::uint64_t n, unsigned base) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::size_t count = 1;
  for (std::uint64_t rest = n / base; rest != 0; rest /= base) ++count;
  char* const end = at + count;
  for (char* digit = end; digit != at; n /= base) *--digit = kDigits[n % base];
  return end;
}

// name ": " value CRLF: lineSize() bytes.
constexpr std::size_t lineSize(std::string_view name, std::string_view value) { return name.size() + value.size() + 4; }
inline char* copyLine(char* at, std::string_view name, std::string_view value) {
  at = copyBytes(at, name);
  at = copyBytes(at, ": ");
  at = copyBytes(at, value);
  return copyBytes(at, "\r\n");
}

// Collects a response in a buffer on the stack and hands it to the output
// string in one append when it is done: most answers fit whole. Each part
// asks for room for as many bytes as it may write, writes them at the
// returned position and says where it ended; a part larger than the buffer
// is written straight into the string, after what was collected before it.
class Collector {
 public:
  explicit Collector(std::string& out) : out_(out) {}
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;
  ~Collector() { out_.append(buffer_, used_); }

  char* room(std::size_t n) {
    if (n <= sizeof buffer_ - used_) return buffer_ + used_;
    return roomOutside(n);
  }
  void wrote(char* end) {
    if (outside_) {
      out_.resize(static_cast<std::size_t>(end - out_.data()));
      outside_ = false;
    } else {
      used_ = static_cast<std::size_t>(end - buffer_);
    }
  }
  void put(std::string_view bytes) { wrote(copyBytes(room(bytes.size()), bytes)); }

 private:
  char* roomOutside(std::size_t n) {
    out_.append(buffer_, used_);
    used_ = 0;
    if (n <= sizeof buffer_) return buffer_;
    const std::size_t at = out_.size();
    out_.resize(at + n);
    outside_ = true;
    return out_.data() + at;
  }

  std::string& out_;
  std::size_t used_ = 0;
  bool outside_ = false;
  char buffer_[512];
};

// The handler's own headers that framing depends on, found in one pass.
struct HandlerHeaders {
  std::string_view length, transferEncoding, connection, contentType;
};

HandlerHeaders handlerHeaders(const Response& r) {
  HandlerHeaders h;
  for (const Response::Field& field : r.headers()) {
    if (equalsIgnoreCase(field.name, "Content-Length")) h.length = field.value;
    else if (equalsIgnoreCase(field.name, "Transfer-Encoding")) h.transferEncoding = field.value;
    else if (equalsIgnoreCase(field.name, "Connection")) h.connection = field.value;
    else if (equalsIgnoreCase(field.name, "Content-Type")) h.contentType = field.value;
  }
  return h;
}

bool isNumber(std::string_view text) {
  std::uint64_t ignored = 0;
  return !text.empty() &&
         std::from_chars(text.data(), text.data() + text.size(), ignored).ec == std::errc{};
}

// status-line = HTTP-version SP status-code SP reason-phrase CRLF; a code
// without a known phrase is named as one.
void putStatusLine(Collector& out, int status, bool atLeast11) {
  char* at = out.room(9 + kMaxDigits + 13 + kMaxDigits + 2);
  at = copyBytes(at, atLeast11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  if (const std::string_view text = statusText(status); !text.empty()) {
    at = copyBytes(at, text);
  } else {
    at = copyNumber(at, static_cast<std::uint64_t>(status), 10);
    at = copyBytes(at, " status code ");
    at = copyNumber(at, static_cast<std::uint64_t>(status), 10);
  }
  out.wrote(copyBytes(at, "\r\n"));
}

// The handler's own headers, sorted by name, without those the framing
// leaves out.
void putHandlerHeaders(Collector& out, const Response& r, const Framing& f) {
  if (r.headers().empty()) return;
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
  for (std::size_t i = 0; i < count; ++i) {
    const Response::Field& field = *sorted[i];
    out.wrote(copyLine(out.room(lineSize(field.name, field.value)), field.name, field.value));
  }
}

// The lines the server adds after the handler's, and the empty line.
void putServerHeaders(Collector& out, const Response& r, const Framing& f, std::string_view date) {
  const std::size_t most = lineSize("Date", date) + lineSize("Content-Length", "") + kMaxDigits +
                           lineSize("Content-Type", f.contentType) + lineSize("Connection", f.connection) +
                           lineSize("Transfer-Encoding", "chunked") + 2;
  char* at = out.room(most);
  if (r.headers().empty() || r.header("Date").empty()) at = copyLine(at, "Date", date);
  if (f.autoLength) {
    at = copyBytes(at, "Content-Length: ");
    at = copyNumber(at, r.buffered().size(), 10);
    at = copyBytes(at, "\r\n");
  }
  if (!f.contentType.empty()) at = copyLine(at, "Content-Type", f.contentType);
  if (!f.connection.empty()) at = copyLine(at, "Connection", f.connection);
  if (f.chunked) at = copyLine(at, "Transfer-Encoding", "chunked");
  out.wrote(copyBytes(at, "\r\n"));
}

// chunked-body = *chunk last-chunk CRLF, one chunk per piece passed on and
// one for what is left in the buffer.
void putChunkedBody(Collector& out, const Response& r) {
  auto chunk = [&out](std::string_view data) {
    char* at = out.room(kMaxDigits + 2 + data.size() + 2);
    at = copyNumber(at, data.size(), 16);
    at = copyBytes(at, "\r\n");
    at = copyBytes(at, data);
    out.wrote(copyBytes(at, "\r\n"));
  };
  std::size_t at = 0;
  for (const std::size_t n : r.pieces()) {
    chunk(r.passedOn().substr(at, n));
    at += n;
  }
  if (!r.buffered().empty()) chunk(r.buffered());
  out.put("0\r\n\r\n");
}

}  // namespace

Framing frameResponse(const Response& r, bool closing) {
  const RequestTraits& request = r.request();
  const HandlerHeaders handler = handlerHeaders(r);
  Framing f;
  f.status = r.status();
  f.bodyAllowed = statusAllowsBody(f.status);
  f.autoLength = !r.streamed() && handler.transferEncoding.empty() && f.bodyAllowed && handler.length.empty() &&
                 (!request.head || !r.buffered().empty());

  // Whether the connection stays: 1.1 unless asked to close, 1.0 only when
  // asked to keep it and the length of this response is known.
  f.close = closing;
  const bool knownLength = f.autoLength || isNumber(handler.length);
  if (request.wantsKeepAlive && (request.head || knownLength || !f.bodyAllowed)) {
    if (handler.connection.empty()) f.connection = "keep-alive";
  } else if (!request.versionAtLeast(1, 1) || request.wantsClose) {
    f.close = true;
  }
  if (handler.connection == "close") f.close = true;
  // Reading a body the handler left is only worth it for a connection that
  // will carry another request.
  f.readOffBody = request.hasBody && !f.close;

  if (f.bodyAllowed && handler.contentType.empty() && handler.transferEncoding.empty() && !r.firstBytes().empty())
    f.contentType = r.sniffedType();

  // A body of unknown length goes out chunked on 1.1 and ends with the
  // connection on 1.0; the handler's own Transfer-Encoding never stands.
  f.dropTransferEncoding = true;
  const bool hasLength = f.autoLength || !handler.length.empty();
  if (request.head || !f.bodyAllowed || hasLength) {
    // nothing more to frame
  } else if (request.versionAtLeast(1, 1) && !equalsIgnoreCase(handler.transferEncoding, "identity")) {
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

namespace {

void buildResponse(const Response& r, const Framing& f, std::string_view date, std::string& out) {
  Collector collected(out);
  putStatusLine(collected, f.status, r.request().versionAtLeast(1, 1));
  putHandlerHeaders(collected, r, f);
  putServerHeaders(collected, r, f, date);
  if (r.request().head || !f.bodyAllowed) return;
  if (f.chunked) return putChunkedBody(collected, r);
  const std::string_view passedOn = r.passedOn();
  char* at = collected.room(passedOn.size() + r.buffered().size());
  if (!passedOn.empty()) at = copyBytes(at, passedOn);
  collected.wrote(copyBytes(at, r.buffered()));
}

// What a plain answer is made of, and all that it is made of: with no header
// of the handler's own and no body passed on, buildResponse reads nothing
// else of the response or its framing.
struct AnswerKey {
  int status;
  bool atLeast11, withBody, autoLength;
  std::array<std::string_view, AnswerMemo::kParts> parts;
};

// The key of `r` framed as `f`, or nothing when the answer is not a plain
// one or one of its parts is too long to remember.
std::optional<AnswerKey> plainAnswerKey(const Response& r, const Framing& f, std::string_view date) {
  if (!r.headers().empty() || r.streamed() || f.chunked) return std::nullopt;
  const RequestTraits& request = r.request();
  AnswerKey key{f.status, request.versionAtLeast(1, 1), !request.head && f.bodyAllowed, f.autoLength,
                {date, f.contentType, f.connection, r.buffered()}};
  for (const std::string_view part : key.parts)
    if (part.size() > AnswerMemo::kPartSize) return std::nullopt;
  return key;
}

bool remembers(const AnswerMemo& memo, const AnswerKey& key) {
  if (memo.status != key.status || memo.atLeast11 != key.atLeast11 || memo.withBody != key.withBody ||
      memo.autoLength != key.autoLength)
    return false;
  for (std::size_t p = 0; p < AnswerMemo::kParts; ++p)
    if (!sameBytes(memo.part(static_cast<AnswerMemo::Part>(p)), key.parts[p])) return false;
  return true;
}

void remember(AnswerMemo& memo, const AnswerKey& key, std::string_view answer) {
  memo.status = 0;  // nothing remembered, unless the answer fits
  if (answer.size() > AnswerMemo::kAnswerSize) return;
  for (std::size_t p = 0; p < AnswerMemo::kParts; ++p) {
    copyBytes(memo.parts[p].data(), key.parts[p]);
    memo.partSizes[p] = key.parts[p].size();
  }
  copyBytes(memo.answer.data(), answer);
  memo.answerSize = answer.size();
  memo.atLeast11 = key.atLeast11;
  memo.withBody = key.withBody;
  memo.autoLength = key.autoLength;
  memo.status = key.status;
}

}  // namespace

void appendResponse(const Response& r, const Framing& f, std::string_view date, std::string& out) {
  const std::optional<AnswerKey> key = plainAnswerKey(r, f, date);
  if (!key) return buildResponse(r, f, date, out);
  AnswerMemo& memo = r.answerMemo();
  if (remembers(memo, *key)) {
    out.append(memo.answer.data(), memo.answerSize);
    return;
  }
  const std::size_t start = out.size();
  buildResponse(r, f, date, out);
  remember(memo, *key, std::string_view(out).substr(start));
}

}  // namespace http_server
