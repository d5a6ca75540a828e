// Fuzzes the pure path functions on arbitrary bytes taken as a request path.
//
// canonicalPath must agree with a plain segment-stack reading of the same
// rules, and its result must be canonical by every measure: rooted, no empty,
// "." or ".." segment, its own canonical form (handed back as it is). The
// Location escaping must leave only bytes a URI path may hold raw, keep what
// the path meant, and change nothing the second time. HTML escaping must
// leave none of the five special characters and be undone exactly.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http_server/path.hpp"

namespace {

using namespace http_server;

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view got) {
  std::fprintf(stderr, "path_fuzz: %s\ninput: %.*s\ngot:   %.*s\n", what, static_cast<int>(input.size()), input.data(),
               static_cast<int>(got.size()), got.data());
  std::abort();
}

// The canonical form by the rules read literally: the segments between
// slashes, empty ones dropped, "." skipped, ".." taking back the segment
// before it (or nothing at the root), a trailing slash kept.
std::string referenceCanonical(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(i, end - i);
    i = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  std::string out;
  for (const std::string_view segment : kept) out.append("/").append(segment);
  if (out.empty()) return "/";
  if (path.back() == '/') out.push_back('/');
  return out;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// A byte that the Location escaping writes as it is.
bool keptRaw(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
}

// Decodes the well-formed escapes (a '%' and two hex digits), left to right;
// any other '%' stands for itself.
std::string decodeEscapes(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string htmlUnescape(std::string_view s, std::string_view input) {
  static constexpr std::string_view kEntities[][2] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&#34;", "\""}, {"&#39;", "'"}};
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    bool known = false;
    for (const auto& entity : kEntities) {
      if (s.substr(i).starts_with(entity[0])) {
        out.append(entity[1]);
        i += entity[0].size() - 1;
        known = true;
        break;
      }
    }
    if (!known) fail("HTML escaping left a bare '&'", input, s);
  }
  return out;
}

void checkCanonical(std::string_view input) {
  std::string scratch;
  const std::string_view canonical = canonicalPath(input, scratch);
  const std::string expected = referenceCanonical(input);
  if (canonical != expected) fail("canonicalPath differs from the rules read literally", input, canonical);
  if (canonical.empty() || canonical.front() != '/') fail("a canonical path that is not rooted", input, canonical);
  if (canonical.find("//") != std::string_view::npos) fail("a canonical path with an empty segment", input, canonical);
  for (const std::string_view dots : {"/./", "/../"}) {
    const std::string padded = std::string(canonical) + "/";
    if (padded.find(dots) != std::string::npos) fail("a canonical path with a dot segment", input, canonical);
  }
  // A clean path is handed back as it is; so is the canonical form itself.
  const bool clean = canonical == input;
  if (clean && canonical.data() != input.data()) fail("a clean path was copied", input, canonical);
  const std::string copy(canonical);
  std::string again;
  const std::string_view twice = canonicalPath(copy, again);
  if (twice != copy || twice.data() != copy.data()) fail("a canonical path is not its own canonical form", input, twice);
}

void checkEscaped(std::string_view input) {
  std::string escaped;
  appendEscapedPath(escaped, input);
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (keptRaw(escaped[i])) continue;
    if (escaped[i] != '%' || i + 2 >= escaped.size() || !isHex(escaped[i + 1]) || !isHex(escaped[i + 2]))
      fail("the Location escaping left a byte that is neither kept nor a whole escape", input, escaped);
    i += 2;
  }
  if (decodeEscapes(escaped) != decodeEscapes(input)) fail("the Location escaping changed what the path means", input, escaped);
  std::string twice;
  appendEscapedPath(twice, escaped);
  if (twice != escaped) fail("escaping an escaped path changed it", input, twice);
  // Appending keeps what the string held before.
  std::string prefixed = "/x";
  appendEscapedPath(prefixed, input);
  if (prefixed != "/x" + escaped) fail("appendEscapedPath does not just append", input, prefixed);
}

void checkHtml(std::string_view input) {
  std::string html;
  appendHtmlEscaped(html, input);
  if (html.find_first_of("<>\"'") != std::string::npos) fail("HTML escaping left a special character", input, html);
  if (htmlUnescape(html, input) != input) fail("HTML escaping is not undone by its entities", input, html);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkCanonical(input);
  checkEscaped(input);
  checkHtml(input);
  return 0;
}
