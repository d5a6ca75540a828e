// The finished response, byte for byte: what the handler (or the connection
// on its behalf) did, the connection's own reason to close and the fate of
// an unread body go in; the exact head and body come out, with whether the
// connection closes after them and whether the body was to be read off.
#include "http_server/response_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace http_server {
namespace {

// These are macros because only literals can be joined to the string literals beside them in the
// rows.
#define TEST_DATE "Sun, 06 Nov 1994 08:49:37 GMT"
#define TEXT_PLAIN "Content-Type: text/plain; charset=utf-8\r\n"

using Discard = BodyFate;
using Handler = void (*)(ResponseWriter&);

enum class Asks { Nothing, Close, KeepAlive };

// One row: name to fate go in; response, closes and discards must come out. Rows are filled by
// position, so a field added or moved here must follow in every row and in the braced list of the
// second test. Two swapped bools would still compile.
struct Case {
  std::string name;
  std::string_view method;
  std::string_view version;  // "1.0", "1.1", ...
  Asks asks;
  bool body;  // the request announced a body
  Handler handler;
  bool closing;  // the connection's own reason to close
  Discard fate;
  std::string response;
  // Compared after settleFraming, so a body that proved too large or failed already counts: those
  // rows expect a close even from a 1.1 request that asked for nothing.
  bool closes;
  // Compared before settleFraming. It is true only in rows where a body was announced and the
  // connection would otherwise stay open; one that closes anyway leaves the body unread.
  bool discards;
};

void greet(ResponseWriter& w) { w.write("Welcome homepage"); }
void nothing(ResponseWriter&) {}
// What the connection does for an expectation it cannot meet.
void expectationFailed(ResponseWriter& w) {
  // A Connection header set by the handler stands among the handler's headers, before Date, while
  // one the server adds comes after Date. It also overrides the request: the 1.0 keep-alive row
  // for 417 still closes.
  w.setHeader("Connection", "close");
  w.setStatus(417);
}
// The "*" answers, as the router writes them.
void badAsterisk11(ResponseWriter& w) {
  w.setHeader("Connection", "close");
  w.setStatus(400);
}
// Sets no Connection header, so the request decides: plain 1.0 closes, and with keep-alive the 400
// says so and the connection stays open.
void badAsterisk10(ResponseWriter& w) { w.setStatus(400); }
void optionsAsterisk(ResponseWriter& w) { w.setHeader("Content-Length", "0"); }
void optionsAsteriskBodyTooLong(ResponseWriter& w) {
  w.setHeader("Content-Length", "0");
  w.setHeader("Connection", "close");
}

// 3000 is bb8 in hex, the chunk size the one-write row expects. It must stay above 2048, the size
// that the rows still answer with a Content-Length.
const std::string kBig(3000, 'a');
void bigInOneWrite(ResponseWriter& w) { w.write(kBig); }
// The cut at 2000 falls inside the buffer. The first 48 bytes of the second write fill it to 2048,
// which goes out as chunk 800, and the other 952 make chunk 3b8: here the chunks follow the
// buffer, not the writes.
void bigInTwoWrites(ResponseWriter& w) {
  w.write(std::string_view(kBig).substr(0, 2000));
  w.write(std::string_view(kBig).substr(2000));
}
void exactlyTheBuffer(ResponseWriter& w) { w.write(std::string(2048, 'a')); }

// The table is a local static: built on the first call, from a test body when kBig is already
// initialised, and alive until the program ends, so the reference stays good.
const std::vector<Case>& cases() {
  // Stops before the blank line, so that a row can still add a Connection header. 16 is the length
  // of the greeting: 7 letters, a space and 8 letters.
  const std::string greeting11 =
      "HTTP/1.1 200 OK\r\nDate: " TEST_DATE "\r\nContent-Length: 16\r\n" TEXT_PLAIN;
  const std::string greeting10 =
      "HTTP/1.0 200 OK\r\nDate: " TEST_DATE "\r\nContent-Length: 16\r\n" TEXT_PLAIN;
  const std::string body = "\r\nWelcome homepage";
  // A body over the buffer gets no Content-Length; 1.1 marks its end with chunks instead. This
  // head includes its blank line, so the row that asks to close spells out its own, with
  // Connection before Transfer-Encoding.
  const std::string chunkedHead =
      "HTTP/1.1 200 OK\r\nDate: " TEST_DATE "\r\n" TEXT_PLAIN "Transfer-Encoding: chunked\r\n\r\n";
  // Version 1.0 has no chunks, so only the end of the connection can mark the end of such a body.
  // Hence both 1.0 rows over the buffer expect a close, and keep-alive, though asked for, is not
  // promised in the head.
  const std::string streamedHead10 = "HTTP/1.0 200 OK\r\nDate: " TEST_DATE "\r\n" TEXT_PLAIN "\r\n";
  const Discard done = Discard::Done;
  const Asks no = Asks::Nothing;

  // The rows run top to bottom on a single Response, so their order is part of the test. The
  // greeting comes both before and after markup of the same 16 bytes, which shows that neither
  // type carries over to the next answer.
  static const std::vector<Case> table = {
      // ---- the greeting
      {"greeting, 1.1", "GET", "1.1", no, false, greet, false, done, greeting11 + body, false, false},
      {"greeting, 1.0", "GET", "1.0", no, false, greet, false, done, greeting10 + body, true, false},
      {"greeting, 1.0 keep-alive", "GET", "1.0", Asks::KeepAlive, false, greet, false, done,
       greeting10 + "Connection: keep-alive\r\n" + body, false, false},
      {"greeting, HEAD", "HEAD", "1.1", no, false, greet, false, done, greeting11 + "\r\n", false, false},
      {"greeting, HEAD 1.0 keep-alive", "HEAD", "1.0", Asks::KeepAlive, false, greet, false, done,
       greeting10 + "Connection: keep-alive\r\n\r\n", false, false},
      {"greeting, 1.1 asks to close", "GET", "1.1", Asks::Close, false, greet, false, done,
       greeting11 + "Connection: close\r\n" + body, true, false},
      {"greeting, 1.1 closing for the connection's own reason", "POST", "1.1", no, true, greet, true, done,
       greeting11 + "Connection: close\r\n" + body, true, false},
      {"greeting, version 1.5 answered as 1.1", "GET", "1.5", no, false, greet, false, done, greeting11 + body, false, false},
      {"greeting, lower-case head is no HEAD", "head", "1.1", no, false, greet, false, done, greeting11 + body, false, false},
      // The same response object sniffs other bytes of the same length anew.
      {"markup of the greeting's length", "GET", "1.1", no, false, [](ResponseWriter& w) { w.write("<b>Welcome</b>!!"); },
       false, done,
       "HTTP/1.1 200 OK\r\nDate: " TEST_DATE "\r\nContent-Length: 16\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
       "<b>Welcome</b>!!",
       false, false},
      {"greeting after markup", "GET", "1.1", no, false, greet, false, done, greeting11 + body, false, false},

      // ---- the fate of an unread body
      {"body read off", "POST", "1.1", no, true, greet, false, done, greeting11 + body, false, true},
      {"body too large, 1.1", "POST", "1.1", no, true, greet, false, Discard::TooLarge,
       greeting11 + "Connection: close\r\n" + body, true, true},
      {"body too large, 1.0 keep-alive", "POST", "1.0", Asks::KeepAlive, true, greet, false, Discard::TooLarge,
       greeting10 + "Connection: close\r\n" + body, true, true},
      {"body failed, 1.1", "POST", "1.1", no, true, greet, false, Discard::Failed,
       greeting11 + "Connection: close\r\n" + body, true, true},
      // Only 1.1 is told of the close; 1.0 keeps the keep-alive it was promised.
      {"body failed, 1.0 keep-alive", "POST", "1.0", Asks::KeepAlive, true, greet, false, Discard::Failed,
       greeting10 + "Connection: keep-alive\r\n" + body, true, true},
      {"body of a 1.0 request that closes anyway", "POST", "1.0", no, true, greet, false, done, greeting10 + body, true,
       false},

      // ---- answers the connection and the router give without the handler
      {"417", "PUT", "1.1", no, true, expectationFailed, false, done,
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: " TEST_DATE "\r\nContent-Length: 0\r\n\r\n", true,
       false},
      {"417 to HEAD", "HEAD", "1.1", no, false, expectationFailed, false, done,
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: " TEST_DATE "\r\n\r\n", true, false},
      {"417 to 1.0 keep-alive", "GET", "1.0", Asks::KeepAlive, false, expectationFailed, false, done,
       "HTTP/1.0 417 Expectation Failed\r\nConnection: close\r\nDate: " TEST_DATE "\r\nContent-Length: 0\r\n\r\n", true,
       false},
      {"* with GET, 1.1", "GET", "1.1", no, false, badAsterisk11, false, done,
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: " TEST_DATE "\r\nContent-Length: 0\r\n\r\n", true, false},
      {"* with HEAD, 1.1", "HEAD", "1.1", no, false, badAsterisk11, false, done,
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: " TEST_DATE "\r\n\r\n", true, false},
      {"* with GET, 1.0", "GET", "1.0", no, false, badAsterisk10, false, done,
       "HTTP/1.0 400 Bad Request\r\nDate: " TEST_DATE "\r\nContent-Length: 0\r\n\r\n", true, false},
      {"* with GET, 1.0 keep-alive", "GET", "1.0", Asks::KeepAlive, false, badAsterisk10, false, done,
       "HTTP/1.0 400 Bad Request\r\nDate: " TEST_DATE "\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n", false,
       false},
      {"OPTIONS *", "OPTIONS", "1.1", no, false, optionsAsterisk, false, done,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: " TEST_DATE "\r\n\r\n", false, false},
      {"OPTIONS * with its body over 4 KiB", "OPTIONS", "1.1", no, true, optionsAsteriskBodyTooLong, false, done,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: " TEST_DATE "\r\n\r\n", true, false},
      {"OPTIONS *, 1.0 keep-alive", "OPTIONS", "1.0", Asks::KeepAlive, false, optionsAsterisk, false, done,
       "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nDate: " TEST_DATE "\r\nConnection: keep-alive\r\n\r\n", false, false},

      // ---- handler headers, statuses and bodies
      {"handler headers sorted by name", "GET", "1.1", no, false,
       [](ResponseWriter& w) {
         // The expected order ignores case: cache-control comes between Allow and X-Alpha, where
         // plain byte order would put it last, since a capital X sorts before a small c. Names go
         // out in the case they were set in.
         w.setHeader("X-Zeta", "z");
         w.setHeader("cache-control", "no-store");
         w.setHeader("Allow", "GET");
         w.setHeader("X-Alpha", "a");
         w.write("Welcome homepage");
       },
       false, done,
       "HTTP/1.1 200 OK\r\nAllow: GET\r\ncache-control: no-store\r\nX-Alpha: a\r\nX-Zeta: z\r\nDate: " TEST_DATE
       "\r\nContent-Length: 16\r\n" TEXT_PLAIN + body,
       false, false},
      {"handler's own type and length", "GET", "1.1", no, false,
       [](ResponseWriter& w) {
         w.setHeader("Location", "/a");
         w.setHeader("Content-Type", "text/html; charset=utf-8");
         w.setHeader("Content-Length", "4");
         w.setStatus(301);
         w.write("<a/>");
       },
       false, done,
       "HTTP/1.1 301 Moved Permanently\r\nContent-Length: 4\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /a\r\n"
       "Date: " TEST_DATE "\r\n\r\n<a/>",
       false, false},
      {"no known reason phrase", "GET", "1.1", no, false, [](ResponseWriter& w) { w.setStatus(299); }, false, done,
       "HTTP/1.1 299 status code 299\r\nDate: " TEST_DATE "\r\nContent-Length: 0\r\n\r\n", false, false},
      {"only the first status counts", "GET", "1.1", no, false,
       [](ResponseWriter& w) {
         w.setStatus(404);
         w.setStatus(500);
       },
       false, done, "HTTP/1.1 404 Not Found\r\nDate: " TEST_DATE "\r\nContent-Length: 0\r\n\r\n", false, false},
      {"204 carries no body", "GET", "1.1", no, false,
       [](ResponseWriter& w) {
         // A 204 drops what is written and sends neither Content-Length nor Content-Type, unlike
         // an empty 200 to GET, which still says Content-Length: 0.
         w.setStatus(204);
         w.write("ignored");
       },
       false, done, "HTTP/1.1 204 No Content\r\nDate: " TEST_DATE "\r\n\r\n", false, false},
      {"empty body", "GET", "1.1", no, false, nothing, false, done,
       "HTTP/1.1 200 OK\r\nDate: " TEST_DATE "\r\nContent-Length: 0\r\n\r\n", false, false},
      {"empty body, HEAD", "HEAD", "1.1", no, false, nothing, false, done, "HTTP/1.1 200 OK\r\nDate: " TEST_DATE "\r\n\r\n",
       false, false},
      {"body of exactly the buffer", "GET", "1.1", no, false, exactlyTheBuffer, false, done,
       "HTTP/1.1 200 OK\r\nDate: " TEST_DATE "\r\nContent-Length: 2048\r\n" TEXT_PLAIN "\r\n" + std::string(2048, 'a'), false,
       false},
      {"body over the buffer, one write, 1.1", "GET", "1.1", no, false, bigInOneWrite, false, done,
       chunkedHead + "bb8\r\n" + kBig + "\r\n0\r\n\r\n", false, false},
      {"body over the buffer, two writes, 1.1", "GET", "1.1", no, false, bigInTwoWrites, false, done,
       chunkedHead + "800\r\n" + kBig.substr(0, 2048) + "\r\n3b8\r\n" + kBig.substr(2048) + "\r\n0\r\n\r\n", false, false},
      {"body over the buffer, 1.1 asks to close", "GET", "1.1", Asks::Close, false, bigInOneWrite, false, done,
       "HTTP/1.1 200 OK\r\nDate: " TEST_DATE "\r\n" TEXT_PLAIN "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\nbb8\r\n" +
           kBig + "\r\n0\r\n\r\n",
       true, false},
      {"body over the buffer, 1.0", "GET", "1.0", no, false, bigInOneWrite, false, done, streamedHead10 + kBig, true, false},
      {"body over the buffer, 1.0 keep-alive", "GET", "1.0", Asks::KeepAlive, false, bigInTwoWrites, false, done,
       streamedHead10 + kBig, true, false},
      {"body over the buffer, HEAD", "HEAD", "1.1", no, false, bigInOneWrite, false, done,
       "HTTP/1.1 200 OK\r\nDate: " TEST_DATE "\r\n" TEXT_PLAIN "\r\n", false, false},
  };
  return table;
}

// Builds by hand the Request a parser would deliver. It reads only method, version, asks and body,
// so the second test can leave the name and the expected values blank.
Request requestFor(const Case& c) {
  Request r;
  r.method = c.method;
  r.versionMajor = c.version[0] - '0';
  r.versionMinor = c.version[2] - '0';
  r.wantsClose = c.asks == Asks::Close;
  r.wantsKeepAlive = c.asks == Asks::KeepAlive;
  // Only announces a body of 5 bytes; no bytes exist, and no handler here reads any. What became
  // of them is told by the fate passed to settleFraming.
  if (c.body) {
    r.framing = BodyFraming::ContentLength;
    r.contentLength = 5;
  }
  return r;
}

// Plays the connection's part in its order: reset, handler, frameResponse, settleFraming,
// appendResponse. The framing is decided before the body is read off, and the outcome of that
// reading then corrects it.
TEST(ResponseHead, FinishedResponsesByteForByte) {
  Response response;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Request request = requestFor(c);
    response.reset(request);  // one response reused, as the server reuses them
    c.handler(response);
    Framing framing = frameResponse(response, c.closing);
    EXPECT_EQ(framing.readOffBody, c.discards);
    settleFraming(framing, response, c.fate);
    // Text already in the string shows that appendResponse adds to the end and neither clears nor
    // overwrites what is there.
    std::string out = "left by the previous response|";
    appendResponse(response, framing, TEST_DATE, out);
    EXPECT_EQ(out, "left by the previous response|" + c.response);
    EXPECT_EQ(framing.close, c.closes);
  }
}

// What one response, reused, answers at each step, against what a fresh
// response answers to the same: an answer built before must not stand in
// for one that differs from it in its Date, its request, its framing, its
// status, its headers or its body.
TEST(ResponseHead, AReusedResponseAnswersAsAFreshOne) {
  struct Step {
    std::string_view date, method, version;
    Asks asks;
    bool body;
    Handler handler;
    bool closing;
    Discard fate;
  };
  // Same length as TEST_DATE and one digit apart, so an old head sent again would be wrong in a
  // single byte.
  constexpr std::string_view kNextSecond = "Sun, 06 Nov 1994 08:49:38 GMT";
  const Discard done = Discard::Done;
  const Asks no = Asks::Nothing;
  // Same length and same sniffed type as the greeting, so the two heads are equal and only the
  // last letter of the body tells the answers apart.
  const Handler otherBody = [](ResponseWriter& w) { w.write("Welcome homepagE"); };
  const Handler htmlBody = [](ResponseWriter& w) { w.write("<p>Welcome</p>"); };
  const Handler notFound = [](ResponseWriter& w) {
    w.setStatus(404);
    w.write("Welcome homepage");
  };
  const Handler ownHeader = [](ResponseWriter& w) {
    w.setHeader("X-A", "b");
    w.write("Welcome homepage");
  };
  // The first two steps are equal and the third changes only the date. The last returns to the
  // first after a 3000-byte chunked body, so neither that body nor the later date may linger.
  const Step steps[] = {
      {TEST_DATE, "GET", "1.1", no, false, greet, false, done},
      {TEST_DATE, "GET", "1.1", no, false, greet, false, done},
      {kNextSecond, "GET", "1.1", no, false, greet, false, done},
      {kNextSecond, "GET", "1.0", no, false, greet, false, done},
      {kNextSecond, "GET", "1.0", Asks::KeepAlive, false, greet, false, done},
      {kNextSecond, "HEAD", "1.0", Asks::KeepAlive, false, greet, false, done},
      {kNextSecond, "HEAD", "1.1", no, false, greet, false, done},
      {kNextSecond, "GET", "1.1", Asks::Close, false, greet, false, done},
      {kNextSecond, "GET", "1.1", no, false, greet, true, done},
      {kNextSecond, "GET", "1.1", no, true, greet, false, Discard::TooLarge},
      {kNextSecond, "GET", "1.1", no, false, otherBody, false, done},
      {kNextSecond, "GET", "1.1", no, false, htmlBody, false, done},
      {kNextSecond, "GET", "1.1", no, false, notFound, false, done},
      {kNextSecond, "GET", "1.1", no, false, nothing, false, done},
      {kNextSecond, "GET", "1.1", no, false, ownHeader, false, done},
      {kNextSecond, "GET", "1.1", no, false, bigInOneWrite, false, done},
      {TEST_DATE, "GET", "1.1", no, false, greet, false, done},
  };
  auto answer = [](Response& response, const Step& step) {
    response.reset(requestFor({"", step.method, step.version, step.asks, step.body, step.handler, step.closing,
                               step.fate, "", false, false}));
    step.handler(response);
    Framing framing = frameResponse(response, step.closing);
    settleFraming(framing, response, step.fate);
    std::string out;
    appendResponse(response, framing, step.date, out);
    return out;
  };
  Response reused;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    // Made anew in each pass, so it has no past to carry over. The comparison shows only that both
    // agree; which bytes are right is settled by the table above.
    Response fresh;
    EXPECT_EQ(answer(reused, steps[i]), answer(fresh, steps[i]));
  }
}

}  // namespace
}  // namespace http_server
