// Where an event loop's idle connections wait for their next request, on
// Linux: a readiness set of the loop's own, edge-triggered, which the loop
// waits on as one descriptor. A socket joins it once, the first time its
// connection waits idle, and stays until it is closed; every later idle
// wait then costs nothing. The same wait in the loop's reactor re-arms the
// socket with a system call each time, one more per keep-alive request.
// Each time the set has news, it is read once, whatever it holds, and the
// loop's own descriptor is re-armed once.
//
// Elsewhere, and where the set cannot be made, `add` says no and the
// connections wait in the reactor.
#pragma once

#include <asio/io_context.hpp>
#if defined(__linux__)
#include <asio/posix/stream_descriptor.hpp>
#endif

namespace http_server {

class IdleWatch {
 public:
  /// Called on the loop's thread with what a socket was added with, each
  /// time that socket has news: bytes, the peer's end, or an error. News
  /// may come at any time, not only while its connection waits idle, and
  /// more than once for the same bytes.
  using Ready = void (*)(void* watched);

  IdleWatch(asio::io_context& context, Ready ready);
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;

  /// Watches `socket` from now until it is closed, with `watched` handed to
  /// the ready call. False where it cannot be watched here.
  bool add(int socket, void* watched);
  /// Stops watching `socket`, which is about to be closed. Closing alone
  /// does not end the watch while another process holds a duplicate of
  /// the socket (a debugger, say), and news would then come for an object
  /// that is gone.
  void remove(int socket);

 private:
#if defined(__linux__)
  void arm();
  void readNews();

  asio::posix::stream_descriptor set_;
  bool armed_ = false;
  Ready ready_;
#endif
};

}  // namespace http_server
