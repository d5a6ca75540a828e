#include "http_server/rejection.hpp"

namespace http_server {

namespace {
// Every raw answer: the status line, these two headers and a short text.
#define HTTP_SERVER_RAW_HEADERS "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
// Code, reason and text on the status line, and the same three as the body.
#define HTTP_SERVER_STATUS_ERROR(code, reason, text) \
  "HTTP/1.1 " code " " reason ": " text HTTP_SERVER_RAW_HEADERS code " " reason ": " text

constexpr std::string_view kResponses[] = {
    "",
    "HTTP/1.1 431 Request Header Fields Too Large" HTTP_SERVER_RAW_HEADERS "431 Request Header Fields Too Large",
    "HTTP/1.1 501 Not Implemented" HTTP_SERVER_RAW_HEADERS "Unsupported transfer encoding",
    HTTP_SERVER_STATUS_ERROR("505", "HTTP Version Not Supported", "unsupported protocol version"),
    HTTP_SERVER_STATUS_ERROR("400", "Bad Request", "missing required Host header"),
    HTTP_SERVER_STATUS_ERROR("400", "Bad Request", "malformed Host header"),
    HTTP_SERVER_STATUS_ERROR("400", "Bad Request", "invalid header name"),
    "HTTP/1.1 400 Bad Request" HTTP_SERVER_RAW_HEADERS "400 Bad Request",
};
#undef HTTP_SERVER_STATUS_ERROR
#undef HTTP_SERVER_RAW_HEADERS
}  // namespace

std::string_view rejectionResponse(Rejection r) { return kResponses[static_cast<int>(r)]; }

}  // namespace http_server
