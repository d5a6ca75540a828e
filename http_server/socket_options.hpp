// Options every accepted connection gets: TCP no-delay and TCP keep-alive
// (15 s idle, 15 s between probes, 9 probes). Failures are ignored.
//
// Where the system copies these options from a listening socket to the
// connections it accepts (Linux), they are set once on the listener, which
// saves five system calls per connection.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace http_server {

/// Sets the options on `listener`, a listening socket before it listens, when
/// the connections it accepts inherit them; true when every one was set, so
/// that accepted connections need nothing more.
bool setInheritedConnectionOptions(asio::ip::tcp::acceptor::native_handle_type listener);

void applyConnectionOptions(asio::ip::tcp::socket::native_handle_type socket);

}  // namespace http_server
