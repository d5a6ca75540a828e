// The small byte helpers every part of the protocol core uses: ASCII letter
// case, line ends, blanks and comma lists in header values, hex digits and
// percent-escapes, and short copies. HTTP compares names and tokens
// without regard to ASCII case only; bytes 0x80-0xFF are never letters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace http_server {

/// A table of byte classes: for each byte value, the flags of the classes it
/// belongs to. Each parser names its own classes and builds its table once,
/// at compile time.
using ByteClasses = std::array<std::uint8_t, 256>;

constexpr bool isAsciiAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isAsciiDigit(int c) { return c >= '0' && c <= '9'; }

/// Adds `flag` to every byte of `chars`.
constexpr void addToClass(ByteClasses& table, std::string_view chars, std::uint8_t flag) {
  for (const char c : chars) table[static_cast<unsigned char>(c)] |= flag;
}

/// Whether `c` belongs to a class among `flags`.
constexpr bool inClass(const ByteClasses& table, char c, std::uint8_t flags) {
  return (table[static_cast<unsigned char>(c)] & flags) != 0;
}

/// `c` with A-Z turned into a-z; every other byte as it is.
constexpr char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

/// `w` with each of its eight bytes A-Z turned into a-z. A byte is an
/// upper-case letter when its own top bit is clear and adding 0x80 - 'A' to
/// its low seven bits sets the top bit while adding 0x80 - 'Z' - 1 does not;
/// the sums never carry from one byte into the next.
constexpr std::uint64_t asciiLowerWord(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  const std::uint64_t low7 = w & (kOnes * 0x7F);
  const std::uint64_t atLeastA = low7 + kOnes * (0x80 - 'A');
  const std::uint64_t aboveZ = low7 + kOnes * (0x80 - 'Z' - 1);
  const std::uint64_t upper = atLeastA & ~aboveZ & ~w & (kOnes * 0x80);
  return w | (upper >> 2);
}

/// The 8 bytes at `p` as one number, in the machine's byte order.
inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

/// Whether `a` and `b` are equal when ASCII letter case is ignored. From 8
/// bytes on they are compared a word at a time, the last word overlapping
/// the one before it, once their first bytes match: most header names that
/// differ from the one looked for differ there.
inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* const x = a.data();
  const char* const y = b.data();
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i)
      if (asciiLower(x[i]) != asciiLower(y[i])) return false;
    return true;
  }
  if (asciiLower(x[0]) != asciiLower(y[0])) return false;
  for (std::size_t i = 0; i + 8 < n; i += 8)
    if (asciiLowerWord(load8(x + i)) != asciiLowerWord(load8(y + i))) return false;
  return asciiLowerWord(load8(x + n - 8)) == asciiLowerWord(load8(y + n - 8));
}

/// Whether `a` sorts before `b` when ASCII letter case is ignored (a prefix
/// sorts first).
constexpr bool lessIgnoreCase(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return asciiLower(a[i]) < asciiLower(b[i]);
  return a.size() < b.size();
}

/// `s` without the spaces and tabs around it.
constexpr std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

/// A line of a head without the CR of its CRLF, given what precedes the LF.
constexpr std::string_view stripLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

/// Calls `visit` with each item of `list`, a comma-separated header value,
/// without the spaces and tabs around it. The lists are a few bytes long: a
/// plain loop finds each comma sooner than a call to a library search would.
template <typename Visit>
constexpr void forEachListItem(std::string_view list, Visit visit) {
  std::size_t itemStart = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] != ',') continue;
    visit(trimSpaces(list.substr(itemStart, i - itemStart)));
    itemStart = i + 1;
  }
  visit(trimSpaces(list.substr(itemStart)));
}

/// True when `list` (a comma-separated header value) holds `token`, compared
/// without regard to letter case, with spaces and tabs around items ignored.
inline bool headerHasToken(std::string_view list, std::string_view token) {
  bool found = false;
  forEachListItem(list, [&](std::string_view item) { found = found || equalsIgnoreCase(item, token); });
  return found;
}

/// The value of the hex digit `c` (0-9, A-F, a-f), or -1 when it is none.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool isHexDigit(char c) { return hexDigitValue(c) >= 0; }

/// Copies `bytes` to `at` and returns the end of the copy. Runs of 4 to 32
/// bytes, as most pieces of an answer are (a status, a Date, a Content-Type,
/// a short body), are copied as two overlapping runs of a fixed length,
/// which the compiler writes inline instead of calling memcpy.
inline char* copyBytes(char* at, std::string_view bytes) {
  const std::size_t n = bytes.size();
  const char* const from = bytes.data();
  if (n >= 16 && n <= 32) {
    std::memcpy(at, from, 16);
    std::memcpy(at + n - 16, from + n - 16, 16);
  } else if (n >= 8 && n < 16) {
    std::memcpy(at, from, 8);
    std::memcpy(at + n - 8, from + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(at, from, 4);
    std::memcpy(at + n - 4, from + n - 4, 4);
  } else if (n != 0) {  // an empty view may hold no pointer at all
    std::memcpy(at, from, n);
  }
  return at + n;
}

/// Whether `a` and `b` hold the same bytes. Runs of 8 to 32 bytes are
/// compared as two overlapping runs of a fixed length, inline, as copyBytes
/// copies them.
inline bool sameBytes(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* const x = a.data();
  const char* const y = b.data();
  if (n >= 16 && n <= 32) return std::memcmp(x, y, 16) == 0 && std::memcmp(x + n - 16, y + n - 16, 16) == 0;
  if (n >= 8 && n < 16) return load8(x) == load8(y) && load8(x + n - 8) == load8(y + n - 8);
  return n == 0 || std::memcmp(x, y, n) == 0;  // an empty view may hold no pointer at all
}

/// Appends `c` as a percent-escape: '%' and two upper-case hex digits.
inline void appendPercentEncoded(std::string& out, char c) {
  constexpr char kUpperHex[] = "0123456789ABCDEF";
  const auto byte = static_cast<unsigned char>(c);
  const char escape[3] = {'%', kUpperHex[byte >> 4], kUpperHex[byte & 0x0F]};
  out.append(escape, 3);
}

}  // namespace http_server
