// The byte helpers where a slip would change what a request means: comma
// lists of header tokens, and letter case ignored only for ASCII letters.
#include "http_server/bytes.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace http_server {
namespace {

TEST(HeaderHasToken, FindsWholeListItemsIgnoringCase) {
  struct TokenCase {
    std::string_view list;
    bool has;
  };
  const TokenCase cases[] = {
      {"close", true},        {"CLOSE", true},      {"keep-alive, close", true}, {" \tclose\t ,x", true},
      {",,close,", true},     {"x,close", true},    {"closed", false},           {"clo se", false},
      {"x close", false},     {"x;close", false},   {"", false},                 {"close-ish, enclose", false},
  };
  for (const TokenCase& c : cases) EXPECT_EQ(headerHasToken(c.list, "close"), c.has) << '"' << c.list << '"';
}

TEST(IgnoringCase, OnlyAsciiLettersFold) {
  EXPECT_TRUE(equalsIgnoreCase("Content-LENGTH", "content-length"));
  EXPECT_FALSE(equalsIgnoreCase("Xontent-Length", "content-length"));  // long, different in the first byte only
  EXPECT_FALSE(equalsIgnoreCase("Content-Lengtx", "content-length"));  // and in the last only
  EXPECT_FALSE(equalsIgnoreCase("\xC4", "\xE4"));  // Latin-1 letters are bytes, not letters
  EXPECT_FALSE(equalsIgnoreCase("@", "`"));        // 0x40 and 0x60 differ by the case bit only
  EXPECT_TRUE(lessIgnoreCase("allow", "Date"));
  EXPECT_TRUE(lessIgnoreCase("X-A", "x-ab"));
  EXPECT_FALSE(lessIgnoreCase("x-ab", "X-A"));
}

}  // namespace
}  // namespace http_server
