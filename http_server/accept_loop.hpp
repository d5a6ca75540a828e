// The accept loop: it takes the connections that come to the listening
// socket and hands each to the next event loop in turn, and it backs off
// with a growing delay while accepting fails for the time being. It runs on
// the thread that started serving: on POSIX inside the first event loop, so
// that a process with one CPU is one thread; on Windows on its own, with an
// accept that waits.
#pragma once

#include <string>

#include <asio/ip/tcp.hpp>

#include "http_server/event_loops.hpp"

namespace http_server {

/// Accepts on `listener`, which belongs to the first of `loops`, running that
/// loop on the calling thread (POSIX) or on a thread of its own (Windows),
/// until accepting fails for good. Then closes the
/// listener and returns the text of that failure, such as "accept tcp
/// [::]:10000: accept: Invalid argument". `optionsInherited`: accepted
/// connections already have their socket options from the listener.
std::string acceptConnections(asio::ip::tcp::acceptor& listener, EventLoops& loops, bool optionsInherited);

}  // namespace http_server
