#include "http_server/sniff.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#include "http_server/bytes.hpp"

namespace http_server {
namespace {

using namespace std::string_view_literals;

constexpr std::size_t kSniffWindow = 512;

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

// Byte classes of the sniffer, one entry per byte value:
//   W  whitespace skipped before the markup signatures: HT LF FF CR SP
//   B  binary data byte, which makes a body binary: 0x00-0x08, 0x0B, 0x0E-0x1A, 0x1C-0x1F
//   T  tag-terminating byte, one of which must follow an HTML signature: SP '>'
// A byte may be in several classes (SP is W and T); 0 is none. Bytes from 0x40 up are 0.
constexpr std::uint8_t W = 1;
constexpr std::uint8_t B = 2;
constexpr std::uint8_t T = 4;
constexpr std::uint8_t WT = W | T;
constexpr std::array<std::uint8_t, 256> kByteClass = {
    // 0 1  2  3  4  5  6  7  8  9  A  B  C  D  E  F
    B, B, B, B, B, B, B, B, B, W, W, B, W, W, B, B,  // 0x00
    B, B, B, B, B, B, B, B, B, B, B, 0, B, B, B, B,  // 0x10
    WT, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 0x20
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, T, 0,  // 0x30
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x40
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x50
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x60
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x70
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x80
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x90
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xA0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xB0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xC0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xD0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xE0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xF0
};

bool hasClass(char c, std::uint8_t cls) {
  return (kByteClass[static_cast<unsigned char>(c)] & cls) != 0;
}

// The markup that marks a body as HTML: each must be followed by a
// tag-terminating byte, and letters match in either case.
constexpr std::array<std::string_view, 17> kHtmlSignatures = {
    "<!doctype html", "<html", "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table",
    "<a", "<style", "<title", "<b", "<body", "<br", "<p", "<!--",
};

bool matchesHtml(std::string_view data, std::string_view signature) {
  if (data.size() <= signature.size()) return false;  // the terminator must be there too
  for (std::size_t i = 0; i < signature.size(); ++i) {
    if (asciiLower(data[i]) != signature[i]) return false;
  }
  return hasClass(data[signature.size()], T);
}

// A signature is a prefix, and optionally a second exact run at a fixed
// offset; the bytes in between may be anything (the RIFF and IFF containers
// carry their length there).
struct Signature {
  std::string_view prefix;
  std::size_t offset;
  std::string_view atOffset;
  std::string_view type;
};

// In the order they are tried: the standard's non-markup text signatures,
// then images, audio and video, fonts and archives.
constexpr Signature kSignatures[] = {
    {"%PDF-", 0, {}, "application/pdf"},
    {"%!PS-Adobe-", 0, {}, "application/postscript"},
    {"\xFE\xFF", 0, {}, "text/plain; charset=utf-16be"},
    {"\xFF\xFE", 0, {}, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", 0, {}, "text/plain; charset=utf-8"},

    {"\x00\x00\x01\x00"sv, 0, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, 0, {}, "image/x-icon"},  // cursor
    {"BM", 0, {}, "image/bmp"},
    {"GIF87a", 0, {}, "image/gif"},
    {"GIF89a", 0, {}, "image/gif"},
    {"RIFF", 8, "WEBPVP", "image/webp"},
    {"\x89PNG\r\n\x1A\n", 0, {}, "image/png"},
    {"\xFF\xD8\xFF", 0, {}, "image/jpeg"},

    {".snd", 0, {}, "audio/basic"},
    {"FORM", 8, "AIFF", "audio/aiff"},
    {"ID3", 0, {}, "audio/mpeg"},
    {"OggS\x00"sv, 0, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, 0, {}, "audio/midi"},
    {"RIFF", 8, "AVI ", "video/avi"},
    {"RIFF", 8, "WAVE", "audio/wave"},

    {"\x00\x01\x00\x00"sv, 0, {}, "font/ttf"},
    {"OTTO", 0, {}, "font/otf"},
    {"ttcf", 0, {}, "font/collection"},
    {"wOFF", 0, {}, "font/woff"},
    {"wOF2", 0, {}, "font/woff2"},

    {"\x1F\x8B\x08", 0, {}, "application/x-gzip"},
    {"PK\x03\x04", 0, {}, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, 0, {}, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, 0, {}, "application/x-rar-compressed"},
    {"\x00\x61sm"sv, 0, {}, "application/wasm"},
};

// The bytes that some signature of kSignatures starts with, so that a body
// starting with any other byte skips the whole table.
constexpr std::array<bool, 256> makeSignatureStarts() {
  std::array<bool, 256> starts{};
  for (const Signature& sig : kSignatures) starts[static_cast<unsigned char>(sig.prefix[0])] = true;
  return starts;
}
constexpr std::array<bool, 256> kSignatureStarts = makeSignatureStarts();

bool matches(std::string_view data, const Signature& sig) {
  if (!data.starts_with(sig.prefix)) return false;
  if (sig.atOffset.empty()) return true;
  return data.size() >= sig.offset && data.substr(sig.offset).starts_with(sig.atOffset);
}

std::uint32_t bigEndian32(std::string_view data, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = (value << 8) | static_cast<unsigned char>(data[at + i]);
  }
  return value;
}

// An ISO base media file whose leading "ftyp" box names an "mp4" brand, either
// as the major brand (bytes 8..10) or among the compatible brands from byte 16.
// The box must lie wholly inside the data and have a length divisible by 4.
bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  const std::uint32_t boxSize = bigEndian32(data, 0);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  for (std::size_t at = 16; at < boxSize; at += 4) {
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Length in bytes of the EBML variable-size integer whose first byte is
// `first`: one more than its count of leading zero bits, at most 8.
std::size_t vintLength(unsigned char first) {
  std::size_t length = 1;
  for (unsigned mask = 0x80; length < 8 && (first & mask) == 0; mask >>= 1) ++length;
  return length;
}

// An EBML header (1A 45 DF A3) whose DocType element (ID 42 82) within the
// first 38 bytes holds "webm", possibly after leading zero bytes.
bool isWebm(std::string_view data) {
  if (!data.starts_with("\x1A\x45\xDF\xA3")) return false;
  for (std::size_t at = 4; at + 1 < data.size() && at < 38; ++at) {
    if (data[at] != '\x42' || data[at + 1] != '\x82') continue;
    std::size_t value = at + 2;
    if (value >= data.size()) return false;
    value += vintLength(static_cast<unsigned char>(data[value]));
    if (value + 4 >= data.size()) return false;
    while (value < data.size() && data[value] == '\0') ++value;
    return data.substr(value).starts_with("webm");
  }
  return false;
}

}  // namespace

std::string_view detectContentType(std::string_view body) {
  const std::string_view data = body.substr(0, kSniffWindow);

  std::size_t markup = 0;
  while (markup < data.size() && hasClass(data[markup], W)) ++markup;
  const std::string_view afterSpace = data.substr(markup);
  if (afterSpace.starts_with('<')) {
    for (std::string_view signature : kHtmlSignatures) {
      if (matchesHtml(afterSpace, signature)) return "text/html; charset=utf-8";
    }
    if (afterSpace.starts_with("<?xml")) return "text/xml; charset=utf-8";
  }

  if (!data.empty() && kSignatureStarts[static_cast<unsigned char>(data[0])]) {
    for (const Signature& sig : kSignatures) {
      if (matches(data, sig)) return sig.type;
    }
  }
  if (data.size() >= 8 && data.substr(4, 4) == "ftyp" && isMp4(data)) return "video/mp4";
  if (isWebm(data)) return "video/webm";

  for (char c : data) {
    if (hasClass(c, B)) return kOctetStream;
  }
  return kTextPlain;
}

}  // namespace http_server
