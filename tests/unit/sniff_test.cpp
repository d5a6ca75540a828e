/*
 * Checks which content type detectContentType gives a body, judged by its leading bytes. Each test
 * passes a list of bodies with their expected types to expectAll, which compares them one by one.
 * Together the cases fix the order of the rules: markup, byte order marks and file signatures come
 * first, then a binary data byte makes the body binary, and what is left is plain text. The last
 * two tests try each byte value and the 512-byte limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http_server/sniff.hpp"

namespace http_server {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

struct Case {
  std::string_view name;
  // A literal that must keep bytes from a zero onward needs the sv suffix; without it the view is
  // measured like a C string and ends at the first zero.
  std::string_view body;
  std::string_view expected;
};

void expectAll(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(detectContentType(c.body), c.expected) << c.name;
  }
}

TEST(DetectContentType, PlainText) {
  expectAll({
      {"the greeting", "Welcome homepage", kText},
      {"empty", "", kText},
      {"lines and tabs", "a\tb\r\nc\x0C\x1B[0m", kText},  // FF and ESC are text bytes
      {"bytes above 0x7F", "caf\xC3\xA9 \xFF\xFE\xFD", kText},
  });
}

// Whitespace before a tag is skipped and case ignored, but a space or > must follow the tag: x, a
// slash or the end of the data will not do. A vertical tab is not skipped, and as a binary data
// byte it makes the whole body binary.
TEST(DetectContentType, Html) {
  expectAll({
      {"doctype, any case", "<!DOCTYPE html>\n<html>", kHtml},
      {"doctype, lower", "<!doctype HTML ", kHtml},
      {"html tag", "<HtMl lang=en>", kHtml},
      {"head", "<head>", kHtml},
      {"script", "<script>", kHtml},
      {"iframe", "<IFRAME src=x>", kHtml},
      {"h1", "<h1>Title</h1>", kHtml},
      {"div", "<div>", kHtml},
      {"font", "<font>", kHtml},
      {"table", "<table>", kHtml},
      {"a", "<a href=x>", kHtml},
      {"style", "<style>", kHtml},
      {"title", "<title>", kHtml},
      {"b", "<b>bold</b>", kHtml},
      {"body", "<body>", kHtml},
      {"br", "<br>", kHtml},
      {"p", "<P>", kHtml},
      {"comment", "<!-- note -->", kHtml},
      {"leading whitespace", "\t\n\x0C\r <html>", kHtml},
      {"binary bytes after the tag", "<p>\x00\x01"sv, kHtml},
      {"no terminator after the tag", "<htmlx>", kText},
      {"self-closing slash is no terminator", "<br/>", kText},
      {"tag at the very end", "<p", kText},
      {"other tag", "<span>", kText},
      {"vertical tab is not skipped", "\x0B<html>", kBinary},
  });
}

TEST(DetectContentType, XmlAndDocuments) {
  expectAll({
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml after whitespace", "\n  <?xml", "text/xml; charset=utf-8"},
      {"xml is case-sensitive", "<?XML", kText},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"pdf takes no leading whitespace", " %PDF-1.7", kText},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
  });
}

TEST(DetectContentType, ByteOrderMarksComeBeforeTheBinaryRule) {
  expectAll({
      {"utf-16be", "\xFE\xFF\x00h\x00i"sv, "text/plain; charset=utf-16be"},
      {"utf-16le", "\xFF\xFEh\x00i\x00"sv, "text/plain; charset=utf-16le"},
      {"utf-8", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
  });
}

TEST(DetectContentType, Images) {
  expectAll({
      {"gif87a", "GIF87a\x01\x00", "image/gif"},
      {"gif89a", "GIF89a", "image/gif"},
      {"gif88a is not a gif", "GIF88a", kText},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00"sv, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"bmp", "BM\x3A\x00"sv, "image/bmp"},
      {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "sv, "image/webp"},
      {"riff of another kind", "RIFF\x24\x00\x00\x00WEBQVP8 "sv, kBinary},
      {"icon", "\x00\x00\x01\x00\x01\x00"sv, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01\x00"sv, "image/x-icon"},
  });
}

// A signature that just misses falls through to the last two rules: OggS! has no binary byte and
// becomes text, while the altered MThd header holds zeros and becomes binary. Some literals are
// split because A would be read as another digit of the hex escape before it.
TEST(DetectContentType, AudioAndVideo) {
  expectAll({
      {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "sv, "audio/wave"},
      {"avi", "RIFF\x10\x00\x00\x00" "AVI LIST"sv, "video/avi"},
      {"aiff", "FORM\x10\x00\x00\x00" "AIFF"sv, "audio/aiff"},
      {"au", ".snd\x00\x00\x00\x18"sv, "audio/basic"},
      {"mp3 with id3", "ID3\x04\x00"sv, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"sv, "application/ogg"},
      {"ogg needs its zero byte", "OggS!", kText},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"sv, "audio/midi"},
      {"midi header of another length", "MThd\x00\x00\x00\x07"sv, kBinary},
  });
}

// The first four bytes are the box length, high byte first. In the second row 0x18 is 24: the
// brand isom stands at 8, the version at 12 is passed over, iso2 stands at 16, and mp41 at 20
// matches. A length beyond the data or not divisible by 4 rules the type out.
TEST(DetectContentType, Mp4LooksInsideTheFtypBox) {
  expectAll({
      {"major brand", "\x00\x00\x00\x14" "ftypmp42\x00\x00\x00\x00isom"sv, "video/mp4"},
      {"compatible brand", "\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00iso2mp41"sv, "video/mp4"},
      {"version field is not a brand", "\x00\x00\x00\x14" "ftypisom" "mp41isom"sv, kBinary},
      {"no mp4 brand", "\x00\x00\x00\x14" "ftypqt  \x00\x00\x00\x00qt  "sv, kBinary},
      {"box longer than the data", "\x00\x00\x00\x40" "ftypmp42\x00\x00\x00\x00"sv, kBinary},
      {"box length not a multiple of 4", "\x00\x00\x00\x0E" "ftypmp42\x00\x00"sv, kBinary},
  });
}

// The bytes 42 82 open the DocType and its size follows: 84 means 4 with the top bit as a marker,
// and 40 04 says the same in two bytes. Size 86 is 6, two zeros of padding plus webm.
TEST(DetectContentType, WebmReadsTheDocType) {
  expectAll({
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"sv, "video/webm"},
      {"two-byte size", "\x1A\x45\xDF\xA3\x42\x82\x40\x04webm\x00"sv, "video/webm"},
      {"zero-padded value", "\x1A\x45\xDF\xA3\x42\x82\x86\x00\x00webm\x00"sv, "video/webm"},
      {"matroska", "\x1A\x45\xDF\xA3\x42\x82\x88matroska"sv, kBinary},
      {"doctype cut short", "\x1A\x45\xDF\xA3\x42\x82\x84web"sv, kBinary},
  });
}

TEST(DetectContentType, FontsArchivesAndWasm) {
  expectAll({
      {"woff", "wOFF\x00\x01\x00\x00"sv, "font/woff"},
      {"woff2", "wOF2\x00\x01\x00\x00"sv, "font/woff2"},
      {"truetype", "\x00\x01\x00\x00\x00\x0E"sv, "font/ttf"},
      {"opentype", "OTTO\x00\x0A"sv, "font/otf"},
      {"collection", "ttcf\x00\x01"sv, "font/collection"},
      {"gzip", "\x1F\x8B\x08\x00"sv, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"sv, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\x00\xCF"sv, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"wasm", "\x00" "asm\x01\x00\x00\x00"sv, "application/wasm"},
  });
}

// The binary data bytes of the sniffing rules; every other byte value,
// 0x80 and up included, may occur in text.
bool isBinaryDataByte(unsigned b) {
  // The gaps are the control bytes that count as text: tab, line feed, form feed, carriage return
  // and escape.
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

TEST(DetectContentType, OneBinaryDataByteMakesTheBodyBinary) {
  // The counter is wider than a byte because one held in an unsigned char would never reach 256
  // and the loop would not end.
  for (unsigned b = 0; b < 256; ++b) {
    std::string body = "some text ";
    body.push_back(static_cast<char>(b));
    body += " more";
    EXPECT_EQ(detectContentType(body), isBinaryDataByte(b) ? kBinary : kText) << "byte " << b;
  }
}

// Offsets count from 0, so 511 is the last byte looked at. After 507 spaces the > of the tag lands
// at 512 and is not seen; after 506 it lands at 511 and the body is HTML. The joined strings are
// temporaries that live until expectAll returns, which keeps the views in the rows valid.
TEST(DetectContentType, LooksAtTheFirst512BytesOnly) {
  const std::string text(511, 'a');
  expectAll({
      {"binary byte at 511", text + '\x01', kBinary},
      {"binary byte at 512", text + 'a' + '\x01', kText},
      {"markup pushed out of the window", std::string(512, ' ') + "<html>", kText},
      {"terminator just outside the window", std::string(507, ' ') + "<html>", kText},
      {"terminator just inside the window", std::string(506, ' ') + "<html>", kHtml},
  });
}

}  // namespace
}  // namespace http_server
