// The life of one connection: read a request head, reject it or route it,
// finish the response, read off what is left of the body, then keep the
// connection for the next request or close it. One coroutine per connection,
// always on the same thread; it owns its socket and nothing else refers to it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace http_server {

/// Serves requests on `socket` until the peer leaves, a read or write fails,
/// or a response ends the connection. Never throws; logs nothing.
asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket);

}  // namespace http_server
