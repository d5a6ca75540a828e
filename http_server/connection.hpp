// The connections of one event loop, and what they share: the loop, its
// console lines, the header store of the request being parsed, the busy
// state (a read buffer with its block, the reader, the response and the
// answers not sent yet) that a connection holds only while it is busy and
// gives back when it waits, and the inbox of connections accepted for the
// loop elsewhere. An idle connection is a socket in the loop's watch and a
// few dozen bytes; one that waits for the rest of a head, or for the console
// lines its answers follow, keeps only the bytes it has.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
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
  Connections(EventLoop& loop, LineStream& console);
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  /// Serves requests on `socket`, an accepted, non-blocking connection, until
  /// the peer leaves, a read or write fails, or a response ends it. Call on
  /// the loop's thread. Never throws; logs nothing.
  void serve(NativeSocket socket);

  /// From any thread: serve(`socket`) on the loop soon. False when there is
  /// no room for it (out of memory): the caller closes it.
  bool handIn(NativeSocket socket) noexcept;

 private:
  friend class Connection;

  EventLoop& loop_;
  LoopConsole console_;
  std::vector<Header> headers_;
  Recycler<ReadBlock> readBlocks_{16};
  Recycler<BusyConnection> busy_;  // made where a BusyConnection is known
  // What a connection that waits without a busy state keeps, with the
  // loop: the bytes of a request that are here, and answers not sent yet
  // with where each one behind console lines begins. No more than that,
  // and nothing in the connection itself, which stays a few dozen bytes.
  struct Kept {
    std::string in;
    std::string out;
    std::vector<std::pair<std::size_t, std::uint64_t>> held;
  };
  using KeptMap = std::unordered_map<const Connection*, Kept>;
  KeptMap kept_;
  // Entries taken out of kept_ and emptied, for the next connections to
  // wait, so that a wait for console lines costs no allocation.
  std::vector<KeptMap::node_type> keptSpares_;
  Kept& keep(const Connection* connection);
  void letGo(KeptMap::iterator entry);

  void takeInbox();
  std::mutex inboxLock_;
  std::vector<NativeSocket> inbox_;   // guarded by inboxLock_
  bool inboxPosted_ = false;          // guarded by inboxLock_
  std::vector<NativeSocket> taking_;  // the loop's own: the inbox being served
  Posted inboxNode_;
};

}  // namespace http_server
