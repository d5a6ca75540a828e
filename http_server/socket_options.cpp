#include "http_server/socket_options.hpp"

#include <system_error>

#if defined(_WIN32)
#include <winsock2.h>
#include <mstcpip.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace http_server {
namespace {

constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 9;

#if defined(_WIN32)

// The per-socket options of Windows 10 1709 and later, under the numbers that
// the system gives them; older MinGW-w64 headers do not name them.
#if !defined(TCP_KEEPIDLE)
#define TCP_KEEPIDLE 3
#endif
#if !defined(TCP_KEEPCNT)
#define TCP_KEEPCNT 16
#endif
#if !defined(TCP_KEEPINTVL)
#define TCP_KEEPINTVL 17
#endif

// Systems that take the three values per socket get them all; older ones
// refuse the first and have only the keep-alive control, which sets idle
// time and interval in milliseconds and leaves the probe count at the
// system's own.
void setKeepAliveTiming(SOCKET socket) {
  const auto set = [socket](int option, DWORD value) {
    return setsockopt(socket, IPPROTO_TCP, option, reinterpret_cast<const char*>(&value),
                      sizeof value) == 0;
  };
  if (set(TCP_KEEPIDLE, kKeepAliveIdleSeconds) && set(TCP_KEEPINTVL, kKeepAliveIntervalSeconds)) {
    set(TCP_KEEPCNT, kKeepAliveProbes);
    return;
  }
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = kKeepAliveIdleSeconds * 1000;
  values.keepaliveinterval = kKeepAliveIntervalSeconds * 1000;
  DWORD returned = 0;
  WSAIoctl(socket, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
           nullptr);
}

#else

// Linux names the idle time TCP_KEEPIDLE; the BSDs and macOS call it TCP_KEEPALIVE.
void setKeepAliveTiming(int socket) {
  const auto set = [socket](int option, int value) {
    ::setsockopt(socket, IPPROTO_TCP, option, &value, sizeof value);
  };
#if defined(TCP_KEEPIDLE)
  set(TCP_KEEPIDLE, kKeepAliveIdleSeconds);
#elif defined(TCP_KEEPALIVE)
  set(TCP_KEEPALIVE, kKeepAliveIdleSeconds);
#endif
#if defined(TCP_KEEPINTVL)
  set(TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
#endif
#if defined(TCP_KEEPCNT)
  set(TCP_KEEPCNT, kKeepAliveProbes);
#endif
}

#endif

}  // namespace

bool setInheritedConnectionOptions(NativeSocket listener) {
#if defined(__linux__)
  // A connection is a copy of its listener on Linux: no-delay, the
  // keep-alive switch and its three timings all carry over. Set before the
  // socket listens, they reach even a connection that arrives at once.
  const int fd = listener;
  const auto set = [fd](int level, int option, int value) {
    return ::setsockopt(fd, level, option, &value, sizeof value) == 0;
  };
  return set(IPPROTO_TCP, TCP_NODELAY, 1) && set(SOL_SOCKET, SO_KEEPALIVE, 1) &&
         set(IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSeconds) &&
         set(IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSeconds) &&
         set(IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes);
#else
  (void)listener;
  return false;
#endif
}

void applyConnectionOptions(NativeSocket socket) {
  const int on = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
  setKeepAliveTiming(socket);
}

}  // namespace http_server
