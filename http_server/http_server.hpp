// The HTTP/1.x server, as a program sees it: register a handler for a pattern
// in the default router, create a server with a listen address, listen and
// serve. Handlers answer through a ResponseWriter, and write console lines
// through it (consoleWrite); the server reads the requests, frames the
// responses, and answers malformed requests itself.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "http_server/logger.hpp"
#include "http_server/request.hpp"
#include "http_server/response_writer.hpp"

namespace http_server {

/// Registers `handler` for `pattern` in the process-wide default router. A
/// pattern ending in "/" matches its whole subtree; the longest match wins.
/// Call before serving starts: the table is read without a lock afterwards.
void registerHandler(std::string_view pattern, Handler handler);

/// The error that ended listen-and-serve; text() is what the fatal log prints.
struct ServeError {
  std::string text;
};

class Server {
 public:
  /// `address` is "host:port"; an empty host means every local address.
  explicit Server(std::string address);

  /// Opens the listening socket and serves until accepting fails for good.
  /// Returns only with the error that ended serving.
  ServeError listenAndServe();

 private:
  std::string address_;
};

}  // namespace http_server
