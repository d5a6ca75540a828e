// The event loop's backend: one per system, chosen here, and nowhere else.
// Linux waits with epoll (poller_epoll.*); Windows with a completion port
// (poller_iocp.*). Whatever differs between the two systems in how a loop
// waits, reads, writes and accepts lives in those files.
//
// Every backend header defines, in namespace http_server:
//   Socket                     an accepted connection's socket, owned: reads
//                              and writes that never wait, the half-close; it
//                              closes when destroyed
//   Poller                     one loop's wait: what its sockets and its
//                              listener wait for, the wake-up that work
//                              posted from another thread needs, accepting
// with the members that event_loop.hpp names. Their shared vocabulary is
// below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>

namespace http_server {

/// What a socket's news says, besides that it may be worth reading (or, once
/// asked for, writing) again.
struct SocketNews {
  /// The peer has ended its side: reads return what it sent before, then
  /// the end. Only news that says so is sure to come for it.
  bool ended = false;
  /// The connection is broken (the peer reset it, or it failed): whatever
  /// it still holds will never be answered.
  bool failed = false;
};

/// Where a watched socket's news goes: a connection, or the accept loop for
/// the listener. Called on the loop's thread, at any time from the first
/// wait until the socket is forgotten, and perhaps for bytes that were read
/// already: news only says that looking again may pay.
class SocketWatcher {
 public:
  virtual void onSocket(SocketNews news) = 0;

 protected:
  ~SocketWatcher() = default;
};

/// What one non-blocking read or write did.
enum class Io : std::uint8_t {
  Moved,    // `bytes` moved, at least one
  Blocked,  // nothing to read now, or no room to write
  Ended,    // reading: the peer has ended its side
  Failed,   // the socket failed for good
};
struct IoResult {
  Io io;
  std::size_t bytes = 0;
};

/// The system's socket handle, and "none": a descriptor on POSIX; on
/// Windows SOCKET and INVALID_SOCKET, spelt without the system's headers,
/// which the backend's header keeps out of every file that includes it
/// (poller_iocp.cpp checks that they are the same).
#if defined(_WIN32)
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket kNoSocket = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

/// What accepting one connection gave: a socket, nothing for now, or the
/// system's error.
struct Accepted {
  NativeSocket socket = kNoSocket;
  std::error_code error;  // clear with no socket: none is waiting
};

}  // namespace http_server

#if defined(_WIN32)
#include "http_server/poller_iocp.hpp"
#else
#include "http_server/poller_epoll.hpp"
#endif
