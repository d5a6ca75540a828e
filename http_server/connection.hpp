// The life of one connection, its I/O only: read a request head, hand it to
// an exchange, read off what is left of the body, send the answer, then keep
// the connection for the next request or close it. It is served on its
// event loop's thread in steps that never wait. When its socket has nothing
// to read, or no room for its answers, it parks: on Linux as an object in
// its loop's socket watch, elsewhere with one pending wait; between requests
// it holds no buffer then. Only a console line not yet out and the pause
// before a close hold it in a coroutine. Nothing else refers to a
// connection.
#pragma once

#include "http_server/loop_socket.hpp"
#include "http_server/loop_state.hpp"

namespace http_server {

/// Serves requests on `socket`, on the event loop whose shared state is
/// `loop` (a socket that is an Asio socket belongs to that loop's context),
/// until the peer leaves, a read or write fails, or a response ends the
/// connection. Starts at once when called on that loop's thread, and returns
/// at once from any other. Never throws; logs nothing.
void serveConnection(AcceptedSocket socket, LoopState& loop);

#if defined(__linux__)
/// What a loop's socket watch reports news to: `connection` is what a
/// connection joined the watch with.
void connectionNews(void* connection, bool ended);
#endif

}  // namespace http_server
