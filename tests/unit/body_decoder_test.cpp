// Request bodies as the connection reads them off: each body is fed whole
// and split in two at every byte, and every way must end in the same state
// having consumed the same bytes. Bytes after the body (the next request)
// must never be consumed, or that request would lose its first bytes.
#include "http_server/body_decoder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace http_server {
namespace {

using State = BodyDecoder::State;
constexpr std::uint64_t kNoBudget = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kNext = "GET / HTTP/1.1\r\n\r\n";

struct Case {
  std::string name;
  BodyFraming framing;
  std::uint64_t contentLength;
  std::string input;
  State state;
  // Done and NeedMore: the exact bytes consumed and payload bytes counted.
  // A malformed body ends its connection, so only its state is checked.
  std::size_t consumed = 0;
  std::uint64_t payload = 0;
  std::uint64_t budget = kNoBudget;
};

Case length(std::string_view name, std::uint64_t contentLength, std::string_view input, State state,
            std::size_t consumed, std::uint64_t payload, std::uint64_t budget = kNoBudget) {
  return {std::string(name), BodyFraming::ContentLength, contentLength, std::string(input), state, consumed, payload, budget};
}
Case chunked(std::string_view name, std::string_view input, State state, std::size_t consumed, std::uint64_t payload,
             std::uint64_t budget = kNoBudget) {
  return {std::string(name), BodyFraming::Chunked, 0, std::string(input), state, consumed, payload, budget};
}
Case malformed(std::string_view name, std::string_view input) {
  return {std::string(name), BodyFraming::Chunked, 0, std::string(input), State::Malformed};
}

// A chunk-size line whose extension pads it to `lineBytes`, CR LF included.
std::string sizeLineOf(std::size_t lineBytes) {
  std::string line = "5;x=";
  line.append(lineBytes - line.size() - 2, 'v');
  return line.append("\r\n");
}

const std::vector<Case>& cases() {
  const std::string next(kNext);
  static const std::vector<Case> table = {
      // ---- Content-Length
      length("whole body", 5, "hello", State::Done, 5, 5),
      length("next request left", 5, "hello" + next, State::Done, 5, 5),
      length("body still coming", 5, "hel", State::NeedMore, 3, 3),
      length("budget below the body", 5, "hello" + next, State::NeedMore, 3, 3, 3),
      length("budget equal to the body", 5, "hello" + next, State::Done, 5, 5, 5),
      length("zero length", 0, next, State::Done, 0, 0),
      {"no body", BodyFraming::None, 0, next, State::Done, 0, 0},

      // ---- chunked, well formed
      chunked("one chunk", "5\r\nhello\r\n0\r\n\r\n", State::Done, 15, 5),
      chunked("next request left", "5\r\nhello\r\n0\r\n\r\n" + next, State::Done, 15, 5),
      chunked("no chunks at all", "0\r\n\r\n" + next, State::Done, 5, 0),
      chunked("several chunks", "3\r\nabc\r\n2\r\nde\r\n1\r\nf\r\n0\r\n\r\n", State::Done, 26, 6),
      chunked("upper and lower hex", "A\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n", State::Done, 35, 20),
      chunked("two hex digits", "1F\r\n" + std::string(31, 'x') + "\r\n0\r\n\r\n", State::Done, 42, 31),
      chunked("leading zeros", "0005\r\nhello\r\n0000\r\n\r\n", State::Done, 21, 5),
      chunked("sixteen hex digits", "0000000000000005\r\nhello\r\n0\r\n\r\n", State::Done, 30, 5),
      chunked("extensions", "5;a=b;c\r\nhello\r\n0;last=\"q;\\\" x\"\r\n\r\n", State::Done, 35, 5),
      chunked("blanks around extensions", "5 ;\ta = b\r\nhello\r\n0\t; x\r\n\r\n", State::Done, 27, 5),
      chunked("blanks after the size", "5 \t \r\nhello\r\n0\r\n\r\n", State::Done, 18, 5),
      chunked("trailer fields", "5\r\nhello\r\n0\r\nX-Sum: 1\r\nY:2\r\n\r\n" + next, State::Done, 30, 5),
      chunked("size line not ended", "5\r\nhello\r\n0\r", State::NeedMore, 12, 5),
      chunked("data not all here", "5\r\nhel", State::NeedMore, 6, 3),
      chunked("trailer not ended", "5\r\nhello\r\n0\r\nX: 1\r\n", State::NeedMore, 19, 5),
      chunked("size line exactly 4 KiB", sizeLineOf(4096) + "hello\r\n0\r\n\r\n", State::Done, 4096 + 12, 5),
      chunked("budget inside a chunk", "a\r\n0123456789\r\n0\r\n\r\n", State::NeedMore, 7, 4, 4),
      chunked("budget at a chunk's end", "4\r\n0123\r\n6\r\n456789\r\n0\r\n\r\n", State::NeedMore, 7, 4, 4),
      chunked("budget spent before any data", "a\r\n0123456789\r\n0\r\n\r\n", State::NeedMore, 0, 0, 0),
      chunked("budget equal to the body", "a\r\n0123456789\r\n0\r\n\r\n" + next, State::NeedMore, 13, 10, 10),

      // ---- chunked, malformed
      malformed("empty size line", "\r\nhello\r\n0\r\n\r\n"),
      malformed("letter in the size", "5g\r\nhello\r\n0\r\n\r\n"),
      malformed("size not hex", "g\r\n"),
      malformed("signed size", "-1\r\n"),
      malformed("0x prefix", "0x5\r\nhello\r\n0\r\n\r\n"),
      malformed("blank before the size", " 5\r\nhello\r\n0\r\n\r\n"),
      malformed("blank inside the size", "5 5\r\n"),
      malformed("extension without a size", ";x\r\n"),
      malformed("CR without LF in the size line", "5\rhello\r\n0\r\n\r\n"),
      malformed("control byte in an extension", "5;a\x01\r\nhello\r\n0\r\n\r\n"),
      malformed("seventeen hex digits", "00000000000000005\r\nhello\r\n0\r\n\r\n"),
      malformed("size line one byte over 4 KiB", sizeLineOf(4097) + "hello\r\n0\r\n\r\n"),
      malformed("size line far over 4 KiB", "5;" + std::string(5000, 'v')),
      malformed("data longer than its size", "5\r\nhello!\r\n0\r\n\r\n"),
      malformed("bare LF after the data", "5\r\nhello\n0\r\n\r\n"),
      malformed("nothing after the data", "5\r\nhello0\r\n\r\n"),
      // Every framing line ends in CR LF; a bare LF would let a reader that
      // frames by CR LF end the body at another byte.
      malformed("bare LF after a chunk size", "1\nA\r\n0\r\n\r\n" + next),
      malformed("bare LF after the last chunk", "1\r\nA\r\n0\n\n" + next),
      malformed("bare LF after an extension", "1;x\nA\r\n0\r\n\r\n"),
      malformed("bare LF ending a trailer field", "0\r\nX: 1\n\r\n" + next),
      malformed("bare LF ending the trailer section", "0\r\nX: 1\r\n\n" + next),
      malformed("bare LF as the empty last line", "0\r\n\n" + next),
      malformed("trailer line without a colon", "0\r\nNoColon\r\n\r\n"),
      malformed("trailer line with an empty name", "0\r\n: v\r\n\r\n"),
      malformed("CR without LF in a trailer", "0\r\nX: 1\rY\r\n\r\n"),
  };
  return table;
}

struct Fed {
  State state;
  std::size_t consumed = 0;  // over all calls
  std::uint64_t payload = 0;
};

// Feeds `input` the way the connection does: the bytes not yet consumed are
// offered again with the next piece behind them, until the body is done,
// malformed, or has reached its budget.
Fed feed(const Case& c, const std::vector<std::size_t>& cuts) {
  BodyDecoder decoder(c.framing, c.contentLength);
  Fed run{State::NeedMore};
  for (std::size_t end : cuts) {
    const BodyDecoder::Result result = decoder.consume(std::string_view(c.input).substr(run.consumed, end - run.consumed), c.budget);
    run.state = result.state;
    run.consumed += result.consumed;
    run.payload = decoder.payload();
    if (result.state != State::NeedMore || decoder.payload() >= c.budget) break;
  }
  return run;
}

std::string show(const Fed& r) {
  const char* state = r.state == State::Done ? "done" : r.state == State::NeedMore ? "needs more" : "malformed";
  return std::string(state) + " consumed=" + std::to_string(r.consumed) + " payload=" + std::to_string(r.payload);
}

TEST(BodyDecoder, EveryBodyWholeAndSplitAtEveryByte) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Fed whole = feed(c, {c.input.size()});
    Fed want{c.state, c.consumed, c.payload};
    if (c.state == State::Malformed) want = {State::Malformed, whole.consumed, whole.payload};
    EXPECT_EQ(show(whole), show(want));
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
      const Fed split = feed(c, {cut, c.input.size()});
      if (show(split) == show(whole)) continue;
      ADD_FAILURE() << "split after byte " << cut << ": " << show(split) << ", whole: " << show(whole);
      break;
    }
  }
}

TEST(BodyDecoder, KnownRemainingOnlyForContentLength) {
  BodyDecoder byLength(BodyFraming::ContentLength, 10);
  EXPECT_EQ(byLength.knownRemaining(), 10);
  byLength.consume("abc", kNoBudget);
  EXPECT_EQ(byLength.knownRemaining(), 7);
  byLength.consume("defghij", kNoBudget);
  EXPECT_EQ(byLength.knownRemaining(), 0);
  EXPECT_TRUE(byLength.done());

  BodyDecoder byChunks(BodyFraming::Chunked, 0);
  EXPECT_EQ(byChunks.knownRemaining(), -1);
  byChunks.consume("0\r\n\r\n", kNoBudget);
  EXPECT_EQ(byChunks.knownRemaining(), 0);
  EXPECT_TRUE(byChunks.done());
}

}  // namespace
}  // namespace http_server
