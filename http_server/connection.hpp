// The connections of one event loop, and what they share: the loop, its
// console lines, the header store of the request being parsed, and the busy
// state (a read buffer with its block, the reader, the response and the
// answers not sent yet) that a connection holds only while it is busy and
// gives back when it waits between requests. An idle connection is a socket
// in the loop's watch and a few dozen bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "http_server/console.hpp"
#include "http_server/event_loop.hpp"
#include "http_server/read_buffer.hpp"
#include "http_server/request.hpp"

namespace http_server {

struct BusyConnection;
class Connection;

class Connections {
 public:
  Connections(EventLoop& loop, ConsoleStream& console);
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  /// Serves requests on `socket`, an accepted, non-blocking connection, until
  /// the peer leaves, a read or write fails, or a response ends it. Call on
  /// the loop's thread. Never throws; logs nothing.
  void serve(NativeSocket socket);

  /// serve(`socket`) as work for the loop, posted from another thread.
  Work serveWork(NativeSocket socket) {
    return {[](void* self, std::uintptr_t s) { static_cast<Connections*>(self)->serve(static_cast<NativeSocket>(s)); },
            this, static_cast<std::uintptr_t>(socket)};
  }

 private:
  friend class Connection;

  EventLoop& loop_;
  LoopConsole console_;
  std::vector<Header> headers_;
  Recycler<ReadBlock> readBlocks_{16};
  Recycler<BusyConnection> busy_;  // made where a BusyConnection is known
  // The bytes of a request head that is partly here, kept for a connection
  // that waits for the rest without a busy state: what it holds, and no
  // more.
  std::unordered_map<const Connection*, std::string> partHeads_;
};

}  // namespace http_server
