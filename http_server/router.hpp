// The default router: the process-wide table of patterns and handlers, and
// what it makes of each request: the handler, a redirect to the canonical
// path, or one of the server's own answers for the target "*".
#pragma once

#include <string>
#include <string_view>

#include "http_server/request.hpp"
#include "http_server/response_writer.hpp"

namespace http_server {

/// Adds a pattern; a pattern ending in "/" matches its whole subtree. Written
/// before serving starts, only read afterwards.
void registerRoute(std::string_view pattern, Handler handler);

/// The registered handler for a canonical path: an exact pattern, or the
/// longest subtree pattern that prefixes it. nullptr when none matches.
Handler matchRoute(std::string_view path);

struct Route {
  enum class Kind {
    RunHandler,       // run `handler`
    Redirect,         // 301 to `location` (canonical path, query kept)
    OptionsAsterisk,  // OPTIONS *: 200 with Content-Length 0, body read off up to 4 KiB
    BadAsterisk,      // any other method with target *: 400
    NotFound,         // no pattern matches: 404
  };
  Kind kind;
  Handler handler = nullptr;
  std::string_view location;  // Redirect: a view of the caller's scratch string
};

/// Routes one accepted request. `scratch` is the connection's reusable
/// string that a redirect's Location is built in.
Route route(const Request& request, std::string& scratch);

/// Writes the answer of a non-handler route (redirect, "*" 400, 404) into `w`.
/// The OPTIONS * answer's Content-Length is set here too; reading its body is
/// the connection's job.
void writeRouteAnswer(const Route& route, ResponseWriter& w, const Request& request);

}  // namespace http_server
