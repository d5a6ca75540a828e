// Where an event loop's connections wait for their sockets, on Linux: a
// readiness set of the loop's own, edge-triggered, which the loop waits on
// as one descriptor. A socket joins it the first time its connection has to
// wait (for a request, for the rest of one, or for room to write) and stays
// until it is closed; every later wait then costs nothing. The sockets are
// plain descriptors that the loop's reactor never sees: there, each wait
// would re-arm the socket with a system call, and every request would also
// raise an event in the reactor that nobody waits for.
// Each time the set has news, it is read, and read again while news keeps
// coming (a few times at most), and the loop's own descriptor is re-armed
// once; re-arming looks at the set again, so news that did not fit waits
// for the loop's next turn.
#pragma once

#if defined(__linux__)
#include <cstdint>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace http_server {

class SocketWatch {
 public:
  /// Called on the loop's thread with what a socket was added with, each
  /// time that socket has news: bytes, the peer's end, an error, or (once
  /// asked for) room to write. News may come at any time, not only while
  /// its connection waits, and more than once for the same bytes. `ended`
  /// says that the peer has ended its side or the socket failed: bytes that
  /// came with that news are then not all there is to read, since the end
  /// itself is still to be read, and no further news will come for it.
  using Ready = void (*)(void* watched, bool ended);

  /// Throws std::system_error when the set cannot be made: the loop could
  /// not serve a connection without it.
  SocketWatch(asio::io_context& context, Ready ready);
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  /// Watches `socket` for bytes and its peer's end from now until it is
  /// closed, with `watched` handed to the ready call. False when the system
  /// refuses (out of memory, or of watches).
  bool add(int socket, void* watched);
  /// Also reports room to write on `socket`, already added, from now on.
  /// Writes that have to wait are rare, so sockets start without it: the
  /// room an acknowledgement makes would otherwise be news as well.
  bool addWrites(int socket, void* watched);
  /// Stops watching `socket`, which is about to be closed. Closing alone
  /// does not end the watch while another process holds a duplicate of
  /// the socket (a debugger, say), and news would then come for an object
  /// that is gone.
  void remove(int socket);

 private:
  bool control(int operation, int socket, std::uint32_t events, void* watched);
  void arm();
  void readNews();

  asio::posix::stream_descriptor set_;
  bool armed_ = false;
  Ready ready_;
};

}  // namespace http_server

#endif
