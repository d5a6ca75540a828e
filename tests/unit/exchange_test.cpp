// One request's exchange after its head: how much of its body must be read
// off, and, once the connection has read what it could, the answer's status
// and Connection line and how the connection goes on. The body bytes the
// connection holds are fed as it would feed them; an end of them before the
// read-off is done is a failed read.
#include "http_server/exchange.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "http_server/request_parser.hpp"
#include "http_server/router.hpp"

namespace http_server {
namespace {

constexpr std::uint64_t kReadOffBudget = kMaxReadOff + 1;

void greet(ResponseWriter& w, const Request&) { w.write("Welcome homepage"); }

struct Case {
  std::string name;
  std::string head;
  std::string body;  // what follows the head, as far as the connection has it
  std::uint64_t budget;
  std::string_view status;      // the answer's status line
  std::string_view connection;  // its Connection line's value, "" for none
  Ending ending;
};

std::string chunkedOf(std::size_t size) {
  char line[32];
  std::snprintf(line, sizeof line, "%zx\r\n", size);
  return line + std::string(size, 'c') + "\r\n0\r\n\r\n";
}

std::string connectionOf(std::string_view answer) {
  const std::size_t at = answer.find("\r\nConnection: ");
  if (at == std::string_view::npos || at > answer.find("\r\n\r\n")) return {};
  const std::string_view rest = answer.substr(at + 14);
  return std::string(rest.substr(0, rest.find("\r\n")));
}

TEST(Exchange, ReadOffAndEndingOfEachKindOfRequest) {
  registerRoute("/", greet);
  const std::string post = "POST / HTTP/1.1\r\nHost: h\r\n";
  const std::string options = "OPTIONS * HTTP/1.1\r\nHost: h\r\n";
  const Ending keep = Ending::KeepOpen;
  const std::vector<Case> cases = {
      {"plain GET", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "", 0, "HTTP/1.1 200 OK", "", keep},
      {"redirect", "GET //a HTTP/1.1\r\nHost: h\r\n\r\n", "", 0, "HTTP/1.1 301 Moved Permanently", "", keep},
      {"body read off", post + "Content-Length: 5\r\n\r\n", "hello", kReadOffBudget, "HTTP/1.1 200 OK", "", keep},
      {"body announced too large", post + "Content-Length: 262144\r\n\r\n", "", 0, "HTTP/1.1 200 OK", "close",
       Ending::Linger},
      {"chunked body turning out too large", post + "Transfer-Encoding: chunked\r\n\r\n", chunkedOf(kMaxReadOff + 1),
       kReadOffBudget, "HTTP/1.1 200 OK", "close", Ending::Linger},
      {"chunked body just small enough", post + "Transfer-Encoding: chunked\r\n\r\n", chunkedOf(kMaxReadOff),
       kReadOffBudget, "HTTP/1.1 200 OK", "", keep},
      {"malformed chunked body", post + "Transfer-Encoding: chunked\r\n\r\n", "zz\r\n", kReadOffBudget,
       "HTTP/1.1 200 OK", "close", Ending::Linger},
      {"body cut short", post + "Content-Length: 10\r\n\r\n", "abc", kReadOffBudget, "HTTP/1.1 200 OK", "close",
       Ending::Linger},
      {"1.0 closing with its body in hand", "POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\n", "hello", 0,
       "HTTP/1.0 200 OK", "", Ending::Close},
      {"1.0 closing with its body on the way", "POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\n", "", 0,
       "HTTP/1.0 200 OK", "", Ending::Linger},
      {"1.0 keep-alive body read off", "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\n",
       "hello", kReadOffBudget, "HTTP/1.0 200 OK", "keep-alive", keep},
      {"100-continue, body never read", post + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n", "", 0,
       "HTTP/1.1 200 OK", "close", Ending::Linger},
      {"expectation failed", "GET / HTTP/1.1\r\nHost: h\r\nExpect: x\r\n\r\n", "", 0,
       "HTTP/1.1 417 Expectation Failed", "close", Ending::Close},
      {"OPTIONS * body within 4 KiB", options + "Content-Length: 4096\r\n\r\n", std::string(4096, 'o'),
       kMaxOptionsBody + 1, "HTTP/1.1 200 OK", "", keep},
      {"OPTIONS * body over 4 KiB", options + "Content-Length: 5000\r\n\r\n", std::string(5000, 'o'),
       kMaxOptionsBody + 1, "HTTP/1.1 200 OK", "close", Ending::Linger},
      {"chunked beside Content-Length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       "5\r\nhello\r\n0\r\n\r\n", 0, "HTTP/1.1 200 OK", "close", Ending::Close},
  };
  Response response;
  std::vector<Header> headers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string head = c.head;
    Request request;
    ASSERT_EQ(parseHead(std::span<char>(head.data(), head.size()), request, headers).rejection, Rejection::None);
    Exchange exchange(request, response);
    const std::uint64_t budget = exchange.run(request);
    EXPECT_EQ(budget, c.budget);
    std::string_view unread = c.body;
    bool readFailed = false;
    if (budget != 0) {
      const BodyDecoder::Result result = exchange.body().consume(unread, budget);
      unread.remove_prefix(result.consumed);
      readFailed = result.state == BodyDecoder::State::NeedMore && exchange.body().payload() < budget;
    }
    std::string answer;
    const Ending ending = exchange.finish(readFailed, unread, "Sun, 06 Nov 1994 08:49:37 GMT", answer);
    EXPECT_EQ(answer.substr(0, c.status.size() + 2), std::string(c.status) + "\r\n");
    EXPECT_EQ(connectionOf(answer), c.connection);
    EXPECT_EQ(static_cast<int>(ending), static_cast<int>(c.ending));
  }
}

}  // namespace
}  // namespace http_server
