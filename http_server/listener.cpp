#include "http_server/listener.hpp"

#include <cstring>

#include "http_server/socket_options.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace http_server {
namespace {
// The system calls, each returning the system's error (clear on success).
// Everything below these two blocks is the same on every platform.
#if defined(_WIN32)

std::error_code lastError() { return {WSAGetLastError(), std::system_category()}; }

// Winsock serves no call before WSAStartup: the listener starts it before
// its first socket and keeps it for the life of the process. Should the
// start fail, the socket call reports it (WSANOTINITIALISED) as the step
// that failed.
void startWinsock() {
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  (void)started;
}

// Overlapped, as the event loop's completion port requires.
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

std::error_code bindTo(NativeSocket s, const sockaddr* address, int size) {
  if (bind(s, address, size) != 0) return lastError();
  return {};
}

std::error_code startListening(NativeSocket s, int backlog) {
  if (listen(s, backlog) != 0) return lastError();
  return {};
}

void closeSocket(NativeSocket s) { closesocket(s); }

#else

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

std::error_code bindTo(NativeSocket s, const sockaddr* address, int size) {
  if (::bind(s, address, static_cast<socklen_t>(size)) != 0) return lastError();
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

// An address to bind to: `host` in text, or the wildcard of its family.
struct BindAddress {
  sockaddr_storage storage{};
  int size = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

BindAddress bindAddress(bool v6, std::string_view host, unsigned short port) {
  BindAddress a;
  const std::string text(host);
  if (v6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(a.storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    if (!text.empty()) inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr);
    a.size = sizeof in6;
  } else {
    auto& in4 = reinterpret_cast<sockaddr_in&>(a.storage);
    in4.sin_family = AF_INET;
    in4.sin_port = htons(port);
    if (!text.empty()) inet_pton(AF_INET, text.c_str(), &in4.sin_addr);
    a.size = sizeof in4;
  }
  return a;
}

// The family that `host` is written in: 6, 4, or 0 when it is no address.
int familyOf(std::string_view host) {
  const std::string text(host);
  unsigned char bytes[sizeof(in6_addr)];
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) return 6;
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return 4;
  return 0;
}

}  // namespace

ListenResult listenOn(std::string_view host, unsigned short port) {
  const int family = host.empty() ? 6 : familyOf(host);
  if (family == 0) return {kNoSocket, {}, std::make_error_code(std::errc::invalid_argument)};
  bool v6 = family == 6;
  std::error_code error;
  NativeSocket s = openSocket(v6 ? AF_INET6 : AF_INET, error);
  if (s == kNoSocket && host.empty() && familyUnsupported(error)) {
    v6 = false;
    error.clear();
    s = openSocket(AF_INET, error);
  }
  if (s == kNoSocket) return {kNoSocket, "socket", error};

  const auto fail = [&](std::string_view step, std::error_code failure) {
    closeSocket(s);
    return ListenResult{kNoSocket, step, failure};
  };
  if (const auto e = allowRebindOverTimeWait(s)) return fail("setsockopt", e);
  // Dual-stack whatever the system's default: IPv4 clients reach the IPv6
  // wildcard as mapped addresses.
  if (v6) {
    if (const auto e = setIntOption(s, IPPROTO_IPV6, IPV6_V6ONLY, 0)) return fail("setsockopt", e);
  }
  const bool optionsInherited = setInheritedConnectionOptions(s);
  const BindAddress address = bindAddress(v6, host, port);
  if (const auto e = bindTo(s, address.get(), address.size)) return fail("bind", e);
  if (const auto e = startListening(s, kListenBacklog)) return fail("listen", e);
  return {s, {}, {}, optionsInherited};
}

std::string localAddressText(NativeSocket listener) {
  sockaddr_storage storage{};
  socklen_t size = sizeof storage;
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&storage), &size) != 0) return {};
  char text[64] = {};
  unsigned short port = 0;
  std::string out;
  if (storage.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    port = ntohs(in6.sin6_port);
    out.append("[").append(text).append("]");
  } else {
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(storage);
    inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text);
    port = ntohs(in4.sin_port);
    out.append(text);
  }
  return out.append(":").append(std::to_string(port));
}

void closeListener(NativeSocket listener) { closeSocket(listener); }

}  // namespace http_server
