#include "http_server/router.hpp"

#include <cstddef>
#include <vector>

#include "http_server/bytes.hpp"
#include "http_server/path.hpp"

namespace http_server {
namespace {

struct RouteEntry {
  std::string pattern;
  Handler handler;
};

// The process-wide table. Filled by registerRoute before the first connection
// is accepted and only read afterwards, so readers on every event loop share
// it without a lock. A function-local static, so that a registration made
// during static initialisation elsewhere still finds it constructed.
std::vector<RouteEntry>& routeTable() {
  static std::vector<RouteEntry> table;
  return table;
}

bool isSubtreePattern(std::string_view pattern) { return pattern.back() == '/'; }

// Appends the query after the '?' of a Location. It goes out as the client
// sent it, except that bytes 0x80-0xFF, which may not stand raw in a header
// value's URI, become '%' and two upper-case hex digits.
void appendLocationQuery(std::string& out, std::string_view query) {
  for (const char c : query) {
    if (static_cast<unsigned char>(c) < 0x80) out.push_back(c);
    else appendPercentEncoded(out, c);
  }
}

Route matched(std::string_view path) {
  const Handler handler = matchRoute(path);
  if (handler == nullptr) return Route{Route::Kind::NotFound, nullptr, {}};
  return Route{Route::Kind::RunHandler, handler, {}};
}

}  // namespace

void registerRoute(std::string_view pattern, Handler handler) {
  if (pattern.empty()) return;  // would match nothing
  for (RouteEntry& entry : routeTable()) {
    if (entry.pattern == pattern) {
      entry.handler = handler;
      return;
    }
  }
  routeTable().push_back(RouteEntry{std::string(pattern), handler});
}

Handler matchRoute(std::string_view path) {
  // An exact pattern equal to the path is never shorter than a subtree
  // pattern that prefixes it, so the longest match also gives exact patterns
  // their precedence.
  Handler best = nullptr;
  std::size_t bestLength = 0;
  for (const RouteEntry& entry : routeTable()) {
    const std::string_view pattern = entry.pattern;
    const bool matches =
        isSubtreePattern(pattern) ? path.starts_with(pattern) : path == pattern;
    if (matches && pattern.size() > bestLength) {
      best = entry.handler;
      bestLength = pattern.size();
    }
  }
  return best;
}

Route route(const Request& request, std::string& scratch) {
  if (request.asteriskTarget) {
    const bool options = request.method == "OPTIONS";
    return Route{options ? Route::Kind::OptionsAsterisk : Route::Kind::BadAsterisk, nullptr, {}};
  }

  // A tunnel request names its destination, not a resource here: its path
  // is matched exactly as sent, never cleaned or redirected.
  if (request.method == "CONNECT") {
    if (request.authorityTarget) return Route{Route::Kind::Redirect, nullptr, "/"};
    return matched(request.path);
  }

  if (isCanonicalPath(request.path)) return matched(request.path);

  // The canonical path goes into `scratch`. The Location is appended
  // behind it and then moved to the front; reserving the worst case first
  // (every byte escaped to three) keeps the canonical bytes in place while
  // they are read.
  canonicalPath(request.path, scratch);
  const std::size_t canonicalSize = scratch.size();
  scratch.reserve(canonicalSize * 4 + 1 + request.query.size() * 3);
  appendEscapedPath(scratch, std::string_view(scratch.data(), canonicalSize));
  if (!request.query.empty()) {
    scratch.push_back('?');
    appendLocationQuery(scratch, request.query);
  }
  scratch.erase(0, canonicalSize);
  return Route{Route::Kind::Redirect, nullptr, scratch};
}

void writeRouteAnswer(const Route& route, ResponseWriter& w, const Request& request) {
  switch (route.kind) {
    case Route::Kind::Redirect: {
      const bool isGet = request.method == "GET";
      w.setHeader("Location", route.location);
      if (isGet || request.isHead()) w.setHeader("Content-Type", "text/html; charset=utf-8");
      w.setStatus(301);
      if (isGet) {
        // One write of the whole body; the writer copies it, so the local
        // string may go when this returns.
        std::string body;
        body.reserve(route.location.size() * 2 + 48);
        body.append("<a href=\"");
        appendHtmlEscaped(body, route.location);
        body.append("\">Moved Permanently</a>.\n\n");
        w.write(body);
      }
      return;
    }
    case Route::Kind::BadAsterisk:
      // The connection closes after this answer on 1.1 and later; a 1.0
      // connection follows its ordinary keep-alive rules.
      if (request.versionAtLeast(1, 1)) w.setHeader("Connection", "close");
      w.setStatus(400);
      return;
    case Route::Kind::OptionsAsterisk:
      w.setHeader("Content-Length", "0");
      return;
    case Route::Kind::NotFound:
      w.setHeader("Content-Type", "text/plain; charset=utf-8");
      w.setHeader("X-Content-Type-Options", "nosniff");
      w.setStatus(404);
      w.write("404 page not found\n");
      return;
    case Route::Kind::RunHandler:
      return;  // the connection runs the handler itself
  }
}

}  // namespace http_server
