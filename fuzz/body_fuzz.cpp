// Fuzzes BodyDecoder on its own, over every framing and payload budget that
// the connection uses.
//
// Input: one byte of settings, two bytes of Content-Length (little-endian),
// then the bytes that follow a head. Settings, bit by bit:
//   bit 0      chunked (else Content-Length)
//   bits 1-2   payload budget: unlimited, 4,097 (OPTIONS *), 262,145 (an
//              unread body), or the two length bytes read as a budget
//   bit 3      Content-Length of 2^63 - 1 in place of the two bytes
// The bytes are fed whole, in pieces drawn from the input's own bytes and
// (when short) one byte at a time; every feeding must end the same way, with
// the same bytes taken and the same payload counted. A decoder never takes
// more than it is given or counts past its budget, a Content-Length body
// takes its length and no more, and a finished body takes nothing further.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http_server/body_decoder.hpp"

namespace {

using namespace http_server;

constexpr std::size_t kMaxBytewise = 4096;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "body_fuzz: %s\n", what);
    std::abort();
  }
}

struct Settings {
  BodyFraming framing;
  std::uint64_t contentLength;
  std::uint64_t budget;
};

struct Ending {
  BodyDecoder::State state;
  std::uint64_t taken;    // bytes of the stream the body took
  std::uint64_t payload;  // of which payload
  bool streamEnded;       // the decoder wanted more than the stream had
  bool operator==(const Ending&) const = default;
};

std::uint64_t nextDraw(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state >> 8;
}

// Decodes `stream` delivered in pieces of `piece` bytes (0: whole; 1: byte by
// byte; otherwise drawn from `seed`), reading more only while the body wants
// more and the budget allows, as the connection does.
Ending decode(const Settings& s, std::string_view stream, std::size_t piece, std::uint64_t seed) {
  BodyDecoder body(s.framing, s.contentLength);
  std::string held;
  std::size_t at = 0;
  std::uint64_t taken = 0;
  char last = 0;
  for (;;) {
    const BodyDecoder::Result r = body.consume(held, s.budget);
    check(r.consumed <= held.size(), "the decoder took more than it was given");
    check(body.payload() <= s.budget, "the decoder counted past its budget");
    if (r.consumed > 0) last = held[r.consumed - 1];
    held.erase(0, r.consumed);
    taken += r.consumed;
    if (r.state == BodyDecoder::State::Done) {
      check(body.done(), "Done reported, yet the decoder is not done");
      check(body.consume("0\r\n\r\nGET / HTTP/1.1\r\n", s.budget).consumed == 0, "a finished body took more bytes");
      if (s.framing == BodyFraming::Chunked) check(taken >= 3 && last == '\n', "a chunked body did not end with a line end");
    }
    if (s.framing == BodyFraming::ContentLength) {
      check(body.payload() == taken, "a Content-Length body counted framing");
      check(taken <= s.contentLength, "a Content-Length body took more than its length");
      check(body.knownRemaining() == static_cast<std::int64_t>(s.contentLength - taken), "the known remainder is wrong");
    } else {
      check(body.payload() <= taken, "a chunked body counted more payload than it took");
      check(body.knownRemaining() == (body.done() ? 0 : -1), "a chunked body claims a known remainder");
    }
    if (r.state != BodyDecoder::State::NeedMore || body.payload() >= s.budget)
      return {r.state, taken, body.payload(), false};
    if (at == stream.size()) return {r.state, taken, body.payload(), true};
    std::size_t n = stream.size() - at;
    if (piece == 1) n = 1;
    if (piece > 1) n = std::min<std::size_t>(n, 1 + nextDraw(seed) % piece);
    held.append(stream.substr(at, n));
    at += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint64_t lengthBytes = data[1] | static_cast<std::uint64_t>(data[2]) << 8;
  Settings s;
  s.framing = (data[0] & 1) ? BodyFraming::Chunked : BodyFraming::ContentLength;
  s.contentLength = (data[0] & 8) ? 0x7fffffffffffffffULL : lengthBytes;
  switch ((data[0] >> 1) & 3) {
    case 0: s.budget = UINT64_MAX; break;
    case 1: s.budget = 4097; break;
    case 2: s.budget = 262145; break;
    default: s.budget = lengthBytes; break;
  }
  const std::string_view stream(reinterpret_cast<const char*>(data) + 3, size - 3);
  std::uint64_t seed = 1469598103934665603ULL;  // FNV-1a of the input
  for (const char c : stream) seed = (seed ^ static_cast<unsigned char>(c)) * 1099511628211ULL;

  const Ending whole = decode(s, stream, 0, seed | 1);
  if (s.framing == BodyFraming::ContentLength) {
    const std::uint64_t expected = std::min({s.contentLength, s.budget, static_cast<std::uint64_t>(stream.size())});
    check(whole.taken == expected, "a Content-Length body took other than min(length, budget, what came)");
  }
  for (const std::size_t piece : {std::size_t{7}, std::size_t{300}, std::size_t{1}}) {
    if (piece == 1 && stream.size() > kMaxBytewise) break;
    const Ending split = decode(s, stream, piece, seed | 1);
    if (!(split == whole)) {
      std::fprintf(stderr, "whole: state %d, took %llu, payload %llu, stream ended %d\n", static_cast<int>(whole.state),
                   static_cast<unsigned long long>(whole.taken), static_cast<unsigned long long>(whole.payload), whole.streamEnded);
      std::fprintf(stderr, "in pieces of up to %zu: state %d, took %llu, payload %llu, stream ended %d\n", piece,
                   static_cast<int>(split.state), static_cast<unsigned long long>(split.taken),
                   static_cast<unsigned long long>(split.payload), split.streamEnded);
      check(false, "fed in pieces, the body ends otherwise than fed whole");
    }
  }
  return 0;
}
