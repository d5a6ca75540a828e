/*
 * Checks how a path finds its handler and what the router decides for a whole request: run a
 * handler, redirect, report nothing found, or give one of two answers to an asterisk target. The
 * handlers are never run; the tests compare their addresses with what matchRoute and route return.
 * Both tables of cases rely on the five patterns that the fixture registers in the process-wide
 * route table before the first test.
 */
#include "http_server/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace http_server {
namespace {

// Distinct bodies keep the linker from folding the handlers into one address.
int lastHandler = 0;
void rootHandler(ResponseWriter&, const Request&) { lastHandler = 1; }
void staticHandler(ResponseWriter&, const Request&) { lastHandler = 2; }
void imagesHandler(ResponseWriter&, const Request&) { lastHandler = 3; }
void aboutHandler(ResponseWriter&, const Request&) { lastHandler = 4; }
void apiHandler(ResponseWriter&, const Request&) { lastHandler = 5; }

// The route table is process-wide and has no removal; registering the same
// patterns again only replaces their handlers with the same ones, so every
// test may run alone or after any other.
class RouterTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once per suite, not before each test. Patterns ending in a slash cover
  // what lies below them, and / therefore catches each path that starts with a slash and fits
  // nothing longer.
  static void SetUpTestSuite() {
    registerRoute("/", rootHandler);
    registerRoute("/static/", staticHandler);
    registerRoute("/static/img/", imagesHandler);
    registerRoute("/about", aboutHandler);
    registerRoute("/api/v1/", apiHandler);
  }
};

// The longest fitting pattern wins: /static/img/a/b.png goes to imagesHandler although /static/
// and / fit too, while /static/img lacks the last slash and falls back to /static/. A path without
// a leading slash fits nothing, not even /, and gives null.
TEST_F(RouterTest, MatchRoutePrefersExactThenLongestSubtree) {
  struct Case {
    std::string_view path;
    Handler handler;
  };
  const Case cases[] = {
      {"/", rootHandler},
      {"/anything/at/all", rootHandler},
      {"/about", aboutHandler},
      {"/about/", rootHandler},  // an exact pattern has no subtree
      {"/about/team", rootHandler},
      {"/aboutx", rootHandler},
      {"/static", rootHandler},  // a subtree pattern needs its slash
      {"/static/", staticHandler},
      {"/static/app.js", staticHandler},
      {"/static/img", staticHandler},
      {"/static/img/", imagesHandler},
      {"/static/img/a/b.png", imagesHandler},
      {"/api/v1/users", apiHandler},
      {"/api/v2/users", rootHandler},
      {"", nullptr},
      {"static/", nullptr},
      {"example.com:443", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchRoute(c.path), c.handler) << "path: \"" << c.path << '"';
  }
}

// The path /replaced stays registered for the rest of the run; no other case uses it, so the order
// of the tests does not matter.
TEST_F(RouterTest, RegisteringAPatternAgainReplacesItsHandler) {
  registerRoute("/replaced", aboutHandler);
  registerRoute("/replaced", apiHandler);
  EXPECT_EQ(matchRoute("/replaced"), apiHandler);
}

struct RouteCase {
  const char* name;
  std::string_view method;
  std::string_view path;
  std::string_view query;
  bool asterisk;
  bool authority;
  Route::Kind kind;
  Handler handler;             // for Kind::RunHandler
  std::string_view location;   // for Kind::Redirect
};

using Kind = Route::Kind;

// Cleaning //a/./b/../c merges the slashes, drops the dot and lets the dot-dot cancel b, which
// leaves /a/c. CONNECT skips this and matches the path as sent. In a redirect %20 stays, but %zz
// is no valid escape, so its percent sign becomes %25.
const RouteCase kRouteCases[] = {
    {"options asterisk", "OPTIONS", "", "", true, false, Kind::OptionsAsterisk, nullptr, ""},
    {"get asterisk", "GET", "", "", true, false, Kind::BadAsterisk, nullptr, ""},
    {"preface asterisk", "PRI", "", "", true, false, Kind::BadAsterisk, nullptr, ""},
    {"lower-case options", "options", "", "", true, false, Kind::BadAsterisk, nullptr, ""},
    {"connect authority", "CONNECT", "", "", false, true, Kind::Redirect, nullptr, "/"},
    {"connect path kept as sent", "CONNECT", "//a/../b", "", false, false, Kind::RunHandler,
     rootHandler, ""},
    {"connect path matched as sent", "CONNECT", "/static//x", "", false, false, Kind::RunHandler,
     staticHandler, ""},
    {"connect path that matches nothing", "CONNECT", "a/b", "", false, false, Kind::NotFound,
     nullptr, ""},
    {"clean path", "GET", "/a/b", "", false, false, Kind::RunHandler, rootHandler, ""},
    {"clean path, trailing slash", "GET", "/a/", "", false, false, Kind::RunHandler, rootHandler,
     ""},
    {"clean path with query", "GET", "/static/x", "q=1", false, false, Kind::RunHandler,
     staticHandler, ""},
    {"clean path needing escapes is not redirected", "GET", "/caf\xC3\xA9", "", false, false,
     Kind::RunHandler, rootHandler, ""},
    {"dirty path", "GET", "//a/./b/../c", "", false, false, Kind::Redirect, nullptr, "/a/c"},
    {"dirty path with query", "GET", "//a/./b/../c", "q=1", false, false, Kind::Redirect,
     nullptr, "/a/c?q=1"},
    {"query kept raw", "HEAD", "/a/../b", "x=%2F&y=a/b?c", false, false, Kind::Redirect,
     nullptr, "/b?x=%2F&y=a/b?c"},
    {"query with non-ASCII bytes", "GET", "/a/./", "q=caf\xC3\xA9", false, false,
     Kind::Redirect, nullptr, "/a/?q=caf%C3%A9"},
    {"empty path of an absolute-form target", "GET", "", "", false, false, Kind::Redirect,
     nullptr, "/"},
    {"empty path with query", "POST", "", "a=b", false, false, Kind::Redirect, nullptr,
     "/?a=b"},
    {"dot-dot at the root", "DELETE", "/..", "", false, false, Kind::Redirect, nullptr, "/"},
    {"escapes kept, other bytes escaped", "GET", "//%20/%zz/caf\xC3\xA9", "", false, false,
     Kind::Redirect, nullptr, "/%20/%25zz/caf%C3%A9"},
    {"encoded dots are a plain segment", "GET", "/a/%2e%2e/b/.", "", false, false,
     Kind::Redirect, nullptr, "/a/%2e%2e/b"},
};

TEST_F(RouterTest, RouteDecidesEachKindOfRequest) {
  for (const auto& c : kRouteCases) {
    Request request;
    request.method = c.method;
    request.path = c.path;
    request.query = c.query;
    request.asteriskTarget = c.asterisk;
    request.authorityTarget = c.authority;
    // Old text in the scratch string must not show up in the answer; the location is compared
    // whole, so a leftover would fail the row.
    std::string scratch = "left over from an earlier request";

    const Route result = route(request, scratch);
    EXPECT_EQ(result.kind, c.kind) << c.name;
    // Handler and location are compared only for the kind they belong to; for other kinds the test
    // asks nothing of them.
    if (c.kind == Kind::RunHandler) {
      EXPECT_EQ(result.handler, c.handler) << c.name;
    }
    if (c.kind == Kind::Redirect) {
      EXPECT_EQ(result.location, c.location) << c.name;
    }
  }
}

}  // namespace
}  // namespace http_server
