#include "http_server/path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace http_server {
namespace {

struct CanonicalCase {
  std::string_view path;
  std::string_view canonical;
};

// Every rule on its own and in combination; a case whose two columns are
// equal is a path that must come back untouched.
constexpr CanonicalCase kCanonicalCases[] = {
    // empty and relative paths are rooted
    {"", "/"},
    {"a", "/a"},
    {"a/b/", "/a/b/"},
    {"%2e%2e", "/%2e%2e"},
    // already canonical
    {"/", "/"},
    {"/a", "/a"},
    {"/a/", "/a/"},
    {"/a/b/c", "/a/b/c"},
    {"/a/%2e%2e/b", "/a/%2e%2e/b"},
    {"/a/%2E/b", "/a/%2E/b"},
    {"/a/%2f/b", "/a/%2f/b"},
    {"/a/.../b", "/a/.../b"},
    {"/a/.b/..c/b.", "/a/.b/..c/b."},
    {"/caf\xC3\xA9 x", "/caf\xC3\xA9 x"},
    // a run of slashes is one slash
    {"//", "/"},
    {"///", "/"},
    {"//a", "/a"},
    {"/a//b//", "/a/b/"},
    {"/a///b", "/a/b"},
    // "." segments go
    {"/.", "/"},
    {"/./", "/"},
    {"/a/.", "/a"},
    {"/a/./", "/a/"},
    {"/./a/./b", "/a/b"},
    {".", "/"},
    // ".." segments take the segment before them away, never above the root
    {"/..", "/"},
    {"/../", "/"},
    {"/../a", "/a"},
    {"/a/..", "/"},
    {"/a/../", "/"},
    {"/a/b/..", "/a"},
    {"/a/b/../", "/a/"},
    {"/a/b/../../..", "/"},
    {"/a/b/../../../c", "/c"},
    {"/a/../../b/../c/", "/c/"},
    {"..", "/"},
    {"../a", "/a"},
    // all of them together
    {"//a/./b/../c", "/a/c"},
    {"/a/./b/./../c/.", "/a/c"},
    {"/a//..//b/", "/b/"},
    {"a//b/./../c/", "/a/c/"},
};

TEST(CanonicalPath, AppliesEveryRule) {
  for (const auto& c : kCanonicalCases) {
    std::string scratch = "left over from an earlier request";
    EXPECT_EQ(canonicalPath(c.path, scratch), c.canonical) << "path: \"" << c.path << '"';
    EXPECT_EQ(isCanonicalPath(c.path), c.path == c.canonical) << "path: \"" << c.path << '"';
  }
}

TEST(CanonicalPath, IsAFixedPoint) {
  for (const auto& c : kCanonicalCases) {
    std::string first;
    std::string second;
    const std::string once(canonicalPath(c.path, first));
    EXPECT_EQ(canonicalPath(once, second), once) << "path: \"" << c.path << '"';
  }
}

struct EscapeCase {
  std::string_view path;
  std::string_view escaped;
};

constexpr EscapeCase kEscapeCases[] = {
    {"", ""},
    {"/", "/"},
    // every kept character passes through
    {"/ABCDEFGHIJKLMNOPQRSTUVWXYZ/abcdefghijklmnopqrstuvwxyz/0123456789",
     "/ABCDEFGHIJKLMNOPQRSTUVWXYZ/abcdefghijklmnopqrstuvwxyz/0123456789"},
    {"/-_.~$&+,/:;=@", "/-_.~$&+,/:;=@"},
    // valid escapes stay exactly as sent, whatever the hex letter case
    {"/%20", "/%20"},
    {"/a%2fb/%2E%2e", "/a%2fb/%2E%2e"},
    {"/%C3%A9", "/%C3%A9"},
    // a '%' that starts no valid escape is escaped itself
    {"/%", "/%25"},
    {"/%2", "/%252"},
    {"/%zz", "/%25zz"},
    {"/%2g", "/%252g"},
    {"/%g2", "/%25g2"},
    {"/%%20", "/%25%20"},
    // everything else, in upper-case hex
    {"/a b", "/a%20b"},
    {"/\"q\"", "/%22q%22"},
    {"/<>#?[]\\^`{|}", "/%3C%3E%23%3F%5B%5D%5C%5E%60%7B%7C%7D"},
    {"/!'()*", "/%21%27%28%29%2A"},
    {std::string_view("/\x00\x1F\x7F", 4), "/%00%1F%7F"},
    {"/caf\xC3\xA9", "/caf%C3%A9"},
    {"/\x80\xFF", "/%80%FF"},
};

TEST(AppendEscapedPath, KeepsEscapesAndTheKeptSetAndEscapesTheRest) {
  for (const auto& c : kEscapeCases) {
    std::string out;
    appendEscapedPath(out, c.path);
    EXPECT_EQ(out, c.escaped) << "path: \"" << c.path << '"';
  }
}

TEST(AppendEscapedPath, AppendsToWhatIsThere) {
  std::string out = "prefix";
  appendEscapedPath(out, "/a b");
  EXPECT_EQ(out, "prefix/a%20b");
}

TEST(AppendHtmlEscaped, ReplacesTheFiveCharacters) {
  constexpr EscapeCase kCases[] = {
      {"", ""},
      {"/plain/path?q=1;x=y", "/plain/path?q=1;x=y"},
      {"&", "&amp;"},
      {"<", "&lt;"},
      {">", "&gt;"},
      {"\"", "&#34;"},
      {"'", "&#39;"},
      {"/a?b=1&c=<\"x\">'y'", "/a?b=1&amp;c=&lt;&#34;x&#34;&gt;&#39;y&#39;"},
      {"&amp;", "&amp;amp;"},
      {"&&", "&amp;&amp;"},
  };
  for (const auto& c : kCases) {
    std::string out = "<";
    appendHtmlEscaped(out, c.path);
    EXPECT_EQ(out, std::string("<").append(c.escaped)) << "text: \"" << c.path << '"';
  }
}

}  // namespace
}  // namespace http_server
