#include "http_server/listener.hpp"

#include "http_server/socket_options.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace http_server {
namespace {

using asio::ip::tcp;
// The system calls, each returning the system's error (clear on success).
// Everything below these two blocks is the same on every platform.
#if defined(_WIN32)

using NativeSocket = SOCKET;
constexpr NativeSocket kNoSocket = INVALID_SOCKET;

std::error_code lastError() { return {WSAGetLastError(), std::system_category()}; }

// Winsock serves no call before WSAStartup. Asio starts it too, but the
// listener does not count on that: it starts it itself before its first
// socket and keeps it for the life of the process. The system counts the
// starts, so Asio's and ours never undo each other. Should the start fail,
// the socket call reports it (WSANOTINITIALISED) as the step that failed.
void startWinsock() {
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  (void)started;
}

// Overlapped, as the completion port that Asio runs on Windows requires.
NativeSocket openSocket(int family, std::error_code& error) {
  startWinsock();
  const NativeSocket s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (s == kNoSocket) error = lastError();
  return s;
}

bool familyUnsupported(const std::error_code& error) { return error.value() == WSAEAFNOSUPPORT; }

std::error_code setIntOption(NativeSocket s, int level, int option, int value) {
  if (setsockopt(s, level, option, reinterpret_cast<const char*>(&value), sizeof value) != 0) return lastError();
  return {};
}

// Windows needs nothing here: a lingering connection does not keep a new
// socket from binding to its port, and SO_REUSEADDR would let this socket
// take over a port that a live one holds. Nor is the port made exclusive:
// with no option on either side a second instance already fails to bind,
// and an exclusive socket could keep a restart from binding while the last
// run's connections linger.
std::error_code allowRebindOverTimeWait(NativeSocket) { return {}; }

std::error_code bindTo(NativeSocket s, const tcp::endpoint& endpoint) {
  if (bind(s, endpoint.data(), static_cast<int>(endpoint.size())) != 0) return lastError();
  return {};
}

std::error_code startListening(NativeSocket s, int backlog) {
  if (listen(s, backlog) != 0) return lastError();
  return {};
}

void closeSocket(NativeSocket s) { closesocket(s); }

#else

using NativeSocket = int;
constexpr NativeSocket kNoSocket = -1;

std::error_code lastError() { return {errno, std::system_category()}; }

NativeSocket openSocket(int family, std::error_code& error) {
  const NativeSocket s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNoSocket) error = lastError();
  return s;
}

bool familyUnsupported(const std::error_code& error) { return error.value() == EAFNOSUPPORT; }

std::error_code setIntOption(NativeSocket s, int level, int option, int value) {
  if (::setsockopt(s, level, option, &value, sizeof value) != 0) return lastError();
  return {};
}

// Lets a restarted service bind while connections of its previous run sit in
// TIME_WAIT; on POSIX the option never lets two live sockets share the port.
std::error_code allowRebindOverTimeWait(NativeSocket s) { return setIntOption(s, SOL_SOCKET, SO_REUSEADDR, 1); }

std::error_code bindTo(NativeSocket s, const tcp::endpoint& endpoint) {
  if (::bind(s, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) return lastError();
  return {};
}

std::error_code startListening(NativeSocket s, int backlog) {
  if (::listen(s, backlog) != 0) return lastError();
  return {};
}

void closeSocket(NativeSocket s) { ::close(s); }

#endif

// The most an int holds: Linux clamps it to net.core.somaxconn, and Windows
// reads it (its SOMAXCONN) as the most the system allows. SOMAXCONN itself
// may be lower than what Linux allows.
constexpr int kListenBacklog = 0x7fffffff;

struct OpenedSocket {
  NativeSocket socket = kNoSocket;  // kNoSocket when `error` is set
  bool v6 = false;
  std::string_view step;
  std::error_code error;
  bool optionsInherited = false;
};

OpenedSocket openListeningSocket(const asio::ip::address* host, unsigned short port) {
  bool v6 = !host || host->is_v6();
  std::error_code error;
  NativeSocket s = openSocket(v6 ? AF_INET6 : AF_INET, error);
  if (s == kNoSocket && !host && familyUnsupported(error)) {
    v6 = false;
    error.clear();
    s = openSocket(AF_INET, error);
  }
  if (s == kNoSocket) return {kNoSocket, v6, "socket", error};

  const auto fail = [&](std::string_view step, std::error_code failure) {
    closeSocket(s);
    return OpenedSocket{kNoSocket, v6, step, failure};
  };
  if (const auto e = allowRebindOverTimeWait(s)) return fail("setsockopt", e);
  // Dual-stack whatever the system's default: IPv4 clients reach the IPv6
  // wildcard as mapped addresses.
  if (v6) {
    if (const auto e = setIntOption(s, IPPROTO_IPV6, IPV6_V6ONLY, 0)) return fail("setsockopt", e);
  }
  const tcp::endpoint endpoint =
      host ? tcp::endpoint(*host, port) : tcp::endpoint(v6 ? tcp::v6() : tcp::v4(), port);
  const bool optionsInherited = setInheritedConnectionOptions(s);
  if (const auto e = bindTo(s, endpoint)) return fail("bind", e);
  if (const auto e = startListening(s, kListenBacklog)) return fail("listen", e);
  return {s, v6, {}, {}, optionsInherited};
}

}  // namespace

ListenResult listenOn(tcp::acceptor& acceptor, const asio::ip::address* host, unsigned short port) {
  const OpenedSocket opened = openListeningSocket(host, port);
  if (opened.error) return {opened.step, opened.error};
  asio::error_code error;
  acceptor.assign(opened.v6 ? tcp::v6() : tcp::v4(), opened.socket, error);
  if (error) {
    closeSocket(opened.socket);
    return {{}, error};
  }
  return {{}, {}, opened.optionsInherited};
}

}  // namespace http_server
