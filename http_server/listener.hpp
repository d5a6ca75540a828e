// The listening socket: opened one system call at a time (socket, its
// options, bind, listen) so that a failure is known by the step that failed.
// The system calls go through a few small wrappers of our own over POSIX
// sockets and Winsock.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "http_server/poller.hpp"

namespace http_server {

struct ListenResult {
  /// The listening socket; kNoSocket when `error` is set.
  NativeSocket socket = kNoSocket;
  /// The step that failed: "socket", "setsockopt", "bind" or "listen".
  std::string_view step;
  /// The system's error in std::system_category (errno values on POSIX,
  /// Winsock codes on Windows). Clear when the socket listens.
  std::error_code error;
  /// The connections it accepts inherit their socket options from it
  /// (socket_options.hpp), so they need no options of their own.
  bool optionsInherited = false;
};

/// Opens a TCP socket listening on `host`:`port` with the largest backlog the
/// system allows. With an empty `host`, it listens on every local address:
/// one dual-stack IPv6 socket, or an IPv4 one where the host cannot open
/// IPv6 sockets; otherwise `host` is an IPv4 or IPv6 address in text. On
/// failure nothing is left open.
ListenResult listenOn(std::string_view host, unsigned short port);

/// The listener's own address as the system reports it: "[::]:10000" for a
/// dual-stack socket, "0.0.0.0:10000" for an IPv4 one.
std::string localAddressText(NativeSocket listener);

void closeListener(NativeSocket listener);

}  // namespace http_server
