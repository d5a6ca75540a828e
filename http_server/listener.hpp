// The listening socket: opened one system call at a time (socket, its
// options, bind, listen) so that a failure is known by the step that failed,
// then handed to Asio, which accepts on it. The system calls go through a few
// small wrappers of our own over POSIX sockets and Winsock.
#pragma once

#include <string_view>
#include <system_error>

#include <asio/ip/tcp.hpp>

namespace http_server {

struct ListenResult {
  /// The step that failed: "socket", "setsockopt", "bind" or "listen"; empty
  /// with an error when the socket was opened but the event loop refused to
  /// take it.
  std::string_view step;
  /// The system's error in std::system_category (errno values on POSIX,
  /// Winsock codes on Windows); Asio's own category for a refused
  /// registration. Clear when `acceptor` now listens.
  std::error_code error;
  /// The connections it accepts inherit their socket options from it
  /// (socket_options.hpp), so they need no options of their own.
  bool optionsInherited = false;
};

/// Opens a TCP socket listening on `host`:`port` with the largest backlog the
/// system allows and gives it to `acceptor`. With no `host`, it listens on
/// every local address: one dual-stack IPv6 socket, or an IPv4 one where the
/// host cannot open IPv6 sockets. On failure nothing is left open.
ListenResult listenOn(asio::ip::tcp::acceptor& acceptor, const asio::ip::address* host,
                      unsigned short port);

}  // namespace http_server
