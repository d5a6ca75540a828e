// Options set on every accepted connection: TCP no-delay and TCP keep-alive
// (15 s idle, 15 s between probes, 9 probes). Failures are ignored.
#pragma once

#include <asio/ip/tcp.hpp>

namespace http_server {

void applyConnectionOptions(asio::ip::tcp::socket& socket);

}  // namespace http_server
