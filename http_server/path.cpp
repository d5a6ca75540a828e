#include "http_server/path.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#include "http_server/bytes.hpp"

namespace http_server {
namespace {

// Byte classes, one entry per byte value 0x00-0xFF, as bit flags:
//   bit 0 kKeep  written as is into a Location: A-Z a-z 0-9 - _ . ~ $ & + , / : ; = @
//   bit 1 kHtml  replaced by an entity in HTML text: & < > " '
// Every other byte, including all of 0x80-0xFF, has no flag set.
constexpr std::uint8_t kKeep = 1;
constexpr std::uint8_t kHtml = 2;

constexpr std::array<std::uint8_t, 256> makeByteClasses() {
  std::array<std::uint8_t, 256> table{};
  auto mark = [&table](std::string_view bytes, std::uint8_t flag) {
    for (char c : bytes) table[static_cast<unsigned char>(c)] |= flag;
  };
  mark("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", kKeep);
  mark("-_.~$&+,/:;=@", kKeep);
  mark("&<>\"'", kHtml);
  return table;
}

constexpr std::array<std::uint8_t, 256> kByteClass = makeByteClasses();

bool hasClass(char c, std::uint8_t flag) {
  return (kByteClass[static_cast<unsigned char>(c)] & flag) != 0;
}

}  // namespace

bool isCanonicalPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t start = 1;
  for (;;) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    if (end == path.size()) return true;
    if (segment.empty()) return false;
    start = end + 1;
  }
}

std::string_view canonicalPath(std::string_view path, std::string& scratch) {
  if (isCanonicalPath(path)) return path;

  // The result is never longer than the path plus the leading slash, so this
  // one reserve is the only growth the connection's scratch ever needs here.
  scratch.clear();
  scratch.reserve(path.size() + 1);
  scratch.push_back('/');
  // `scratch` holds "/" or "/seg/.../seg" (no trailing slash) while segments
  // are taken one by one; empty segments are the runs of slashes.
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(i, end - i);
    i = end;
    if (segment == ".") continue;
    if (segment == "..") {
      // Drops the last segment kept so far; at the root there is none, and
      // the ".." goes alone.
      const std::size_t cut = scratch.rfind('/');
      scratch.resize(cut == 0 ? 1 : cut);
      continue;
    }
    if (scratch.size() > 1) scratch.push_back('/');
    scratch.append(segment);
  }
  if (!path.empty() && path.back() == '/' && scratch.size() > 1) scratch.push_back('/');
  return scratch;
}

void appendEscapedPath(std::string& out, std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (hasClass(c, kKeep)) {
      out.push_back(c);
    } else if (c == '%' && path.size() - i >= 3 && isHexDigit(path[i + 1]) && isHexDigit(path[i + 2])) {
      // An escape the client already made stands as sent: escaping its '%'
      // again would change the path the client asked for.
      out.append(path.substr(i, 3));
      i += 2;
    } else {
      appendPercentEncoded(out, c);
    }
  }
}

void appendHtmlEscaped(std::string& out, std::string_view text) {
  std::size_t plainStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!hasClass(text[i], kHtml)) continue;
    out.append(text.substr(plainStart, i - plainStart));
    switch (text[i]) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&#34;"); break;
      default: out.append("&#39;"); break;  // the apostrophe, last of the five
    }
    plainStart = i + 1;
  }
  out.append(text.substr(plainStart));
}

}  // namespace http_server
