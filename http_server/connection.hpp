// The life of one connection, its I/O only: read a request head, hand it to
// an exchange, read off what is left of the body, send the answer, then keep
// the connection for the next request or close it. It is served on its
// event loop's thread in steps that never wait; only when one must (a
// request partly here, answers the socket cannot take yet, a console line
// not yet out, the pause before a close) does a coroutine hold it through
// the wait. Between requests it waits parked, as an object in its loop's
// idle watch (or with one pending wait), with no coroutine and no buffer.
// Nothing else refers to a connection.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "http_server/loop_state.hpp"

namespace http_server {

// Connections run on one event loop each and name its executor directly:
// a type-erased executor would cost a dynamic call per operation and fatten
// every coroutine frame and pending operation that holds one.
using LoopExecutor = asio::io_context::executor_type;
using ConnectionSocket = asio::basic_stream_socket<asio::ip::tcp, LoopExecutor>;

/// Serves requests on `socket`, on the event loop the socket belongs to, until
/// the peer leaves, a read or write fails, or a response ends the connection.
/// `loop` is that event loop's shared state. Starts at once when called on
/// that loop's thread, and returns at once from any other. Never throws;
/// logs nothing.
void serveConnection(ConnectionSocket socket, LoopState& loop);

/// What a loop's idle watch reports news to: `connection` is what a parked
/// connection joined the watch with.
void connectionNews(void* connection);

}  // namespace http_server
