#include "http_server/poller.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <new>
#include <type_traits>

namespace http_server {

static_assert(std::is_same_v<NativeSocket, SOCKET>);
static_assert(kNoSocket == INVALID_SOCKET);

namespace {

// The most operation ends taken from the port at one wait.
constexpr ULONG kNewsAtOnce = 256;
// Accepts under way on a listener at once: a burst of connections finds a
// socket made for each of several, and the next ones start as those end.
constexpr int kAcceptsAtOnce = 8;
// The room AcceptEx asks for each address: the largest, and 16 bytes more.
constexpr DWORD kAddressRoom = sizeof(sockaddr_in6) + 16;
// The status of an operation under way (STATUS_PENDING). It is set before an
// operation starts, so that an operation is never taken for ended before the
// system has written its status.
constexpr ULONG_PTR kUnderWay = 0x103;

enum class OpKind : std::uint8_t { Receive, Send, Accept };

// One overlapped operation. The OVERLAPPED comes first, so that the pointer
// the port hands back with an operation's end is the operation's own.
struct Op {
  explicit Op(OpKind k, void* o) : kind(k), owner(o) {}

  void start() {
    overlapped = {};
    overlapped.Internal = kUnderWay;
    underWay = true;
  }
  // Whether it ended in failure, aborted included: its status (an NTSTATUS)
  // is below 0.
  bool failed() const { return static_cast<std::int32_t>(overlapped.Internal) < 0; }

  OVERLAPPED overlapped{};
  OpKind kind;
  bool underWay = false;  // started, and its end not yet taken from the port
  void* owner;            // the SocketWatch, or the listener's watch
};

std::error_code lastError() { return {WSAGetLastError(), std::system_category()}; }

Io blockedOrFailed() { return WSAGetLastError() == WSAEWOULDBLOCK ? Io::Blocked : Io::Failed; }

int clampToInt(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

HANDLE handleOf(NativeSocket socket) { return reinterpret_cast<HANDLE>(socket); }

// The bytes a send reads are the connection's, and go with it once it has
// forgotten its socket: a send that was under way must have ended before
// then, or the system would send whatever takes their place. A cancelled
// send ends at once; the wait is alertable because that is when the system
// (Wine's, at least) finishes the operations of this thread. Should it not
// end within a second, the loop goes on rather than stall: the socket is
// closed next, and whatever the system still sends goes only to its peer.
void awaitCancelledSend(const Op& send) {
  const ULONGLONG giveUp = ::GetTickCount64() + 1000;
  while (!HasOverlappedIoCompleted(&send.overlapped) && ::GetTickCount64() < giveUp) ::SleepEx(1, TRUE);
}

}  // namespace

// The send that a wait for room made, from the connection's own bytes, and
// once it has ended, how many of them went and have not yet been reported
// by a write.
struct SendOp {
  explicit SendOp(SocketWatch* watch) : op(OpKind::Send, watch) {}

  Op op;
  std::size_t sent = 0;
  bool failed = false;
};

// What a socket keeps for its operations, from its first wait until it is
// forgotten and its last operation has ended: its receive, its send (made on
// the first write that waits) and its watcher.
struct SocketWatch {
  SocketWatch() : receive(OpKind::Receive, this) {}
  ~SocketWatch() { delete send; }

  bool underWay() const { return receive.underWay || (send != nullptr && send->op.underWay); }

  Op receive;
  SocketWatcher* watcher = nullptr;  // null once forgotten
  SendOp* send = nullptr;
  // A receive that ended in failure while the send was under way: a
  // receive's news waits for the send's end, since the bytes the send reads
  // must not change before the news (EventLoop::waitWritable).
  bool receiveFailed = false;
};

// One AcceptEx and the socket it accepts into, which goes through four
// states: Idle (free), Started (under way, or ended with its end still on
// the port), Taken (handed out by accept() before its end was taken from the
// port) and Ended (its end taken from the port, not yet handed out).
struct Poller::AcceptOp {
  enum class State : std::uint8_t { Idle, Started, Taken, Ended };

  // Its listener's watch is its owner, set by the watch.
  AcceptOp() : op(OpKind::Accept, nullptr) {}

  // Once it has ended: the system's error in `error`, 0 when it took a
  // connection.
  void noteResult(SOCKET listener) {
    if (failedToStart) return;
    DWORD bytes = 0;
    DWORD flags = 0;
    error = ::WSAGetOverlappedResult(listener, &op.overlapped, &bytes, FALSE, &flags) ? 0 : WSAGetLastError();
  }

  Op op;
  State state = State::Idle;
  bool failedToStart = false;  // the AcceptEx never started; `error` says why
  int error = 0;               // once ended: the system's error, 0 for a connection
  SOCKET socket = INVALID_SOCKET;
  std::uint64_t number = 0;  // accepts are handed out in the order they started
  char addresses[2 * kAddressRoom];
};

// A listener's accepts: several under way at once, each of which, once
// ended, waits to be handed out and then starts again.
struct Poller::ListenerWatch {
  ListenerWatch(SOCKET s, int f, LPFN_ACCEPTEX a, SocketWatcher& w)
      : listener(s), family(f), acceptEx(a), watcher(&w) {
    for (AcceptOp& op : ops) op.op.owner = this;
  }

  bool idle() const {
    return std::all_of(std::begin(ops), std::end(ops),
                       [](const AcceptOp& op) { return op.state == AcceptOp::State::Idle; });
  }
  // The accept that started first among those that have ended and wait to
  // be handed out.
  AcceptOp* oldestEnded() {
    AcceptOp* oldest = nullptr;
    for (AcceptOp& op : ops) {
      if (op.state == AcceptOp::State::Ended && (oldest == nullptr || op.number < oldest->number)) oldest = &op;
    }
    return oldest;
  }

  const SOCKET listener;
  const int family;
  const LPFN_ACCEPTEX acceptEx;
  SocketWatcher* watcher;  // null once forgotten
  AcceptOp ops[kAcceptsAtOnce];
  std::uint64_t started = 0;
};

Socket::~Socket() { ::closesocket(socket_); }

IoResult Socket::read(char* into, std::size_t size) {
  const int n = ::recv(socket_, into, clampToInt(size), 0);
  if (n > 0) return {Io::Moved, static_cast<std::size_t>(n)};
  if (n == 0) return {Io::Ended};
  return {blockedOrFailed()};
}

IoResult Socket::write(const char* from, std::size_t size) {
  if (watch_ != nullptr && watch_->send != nullptr) {
    SendOp& send = *watch_->send;
    // Bytes sent now would overtake those of the send under way.
    if (send.op.underWay) return {Io::Blocked};
    if (send.failed) return {Io::Failed};
    if (send.sent != 0) {
      const std::size_t moved = std::min(send.sent, size);
      send.sent -= moved;
      return {Io::Moved, moved};
    }
  }
  const int n = ::send(socket_, from, clampToInt(size), 0);
  if (n > 0) return {Io::Moved, static_cast<std::size_t>(n)};
  if (n == 0) return {Io::Blocked};
  return {blockedOrFailed()};
}

void Socket::shutdownSend() { ::shutdown(socket_, SD_SEND); }

Poller::~Poller() {
  // A listener with an accept under way is left to the system, which may
  // still write to it; loops live as long as the process anyway.
  for (ListenerWatch* listener : listeners_) {
    if (listener->idle()) delete listener;
  }
  if (port_ != nullptr) ::CloseHandle(static_cast<HANDLE>(port_));
}

std::error_code Poller::open() {
  // One thread waits on the port: the loop's own.
  port_ = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (port_ == nullptr) return {static_cast<int>(::GetLastError()), std::system_category()};
  return {};
}

// The socket's watch, made and joined to the port on its first wait.
SocketWatch* Poller::watchOf(Socket& socket, SocketWatcher& watcher) {
  if (socket.watch_ == nullptr) {
    auto* const watch = new (std::nothrow) SocketWatch();
    if (watch == nullptr) return nullptr;
    if (::CreateIoCompletionPort(handleOf(socket.socket_), static_cast<HANDLE>(port_), 0, 0) == nullptr) {
      delete watch;
      return nullptr;
    }
    socket.watch_ = watch;
  }
  socket.watch_->watcher = &watcher;
  return socket.watch_;
}

bool Poller::waitReadable(Socket& socket, SocketWatcher& watcher) {
  SocketWatch* const watch = watchOf(socket, watcher);
  if (watch == nullptr) return false;
  if (watch->receive.underWay) return true;
  // Ends when the socket has bytes (or its peer's end, or a failure), and
  // takes none of them.
  WSABUF nothing{0, nullptr};
  DWORD flags = 0;
  watch->receive.start();
  if (::WSARecv(socket.socket_, &nothing, 1, nullptr, &flags, &watch->receive.overlapped, nullptr) != 0 &&
      WSAGetLastError() != WSA_IO_PENDING) {
    watch->receive.underWay = false;
    return false;
  }
  return true;
}

bool Poller::waitWritable(Socket& socket, SocketWatcher& watcher, std::string_view pending) {
  if (pending.empty()) return waitReadable(socket, watcher);
  SocketWatch* const watch = watchOf(socket, watcher);
  if (watch == nullptr) return false;
  if (watch->send == nullptr) {
    watch->send = new (std::nothrow) SendOp(watch);
    if (watch->send == nullptr) return false;
  }
  SendOp& send = *watch->send;
  if (send.op.underWay) return true;
  // From the connection's own bytes, which stay as they are until the
  // send's news: the system reads them until the send ends, and forget()
  // waits for that end when it comes first.
  WSABUF bytes{static_cast<ULONG>(std::min<std::size_t>(pending.size(), ULONG_MAX)),
               const_cast<char*>(pending.data())};
  send.op.start();
  if (::WSASend(socket.socket_, &bytes, 1, nullptr, 0, &send.op.overlapped, nullptr) != 0 &&
      WSAGetLastError() != WSA_IO_PENDING) {
    send.op.underWay = false;
    return false;
  }
  return true;
}

void Poller::forget(Socket& socket) {
  SocketWatch* const watch = socket.watch_;
  if (watch == nullptr) return;
  socket.watch_ = nullptr;
  watch->watcher = nullptr;
  if (!watch->underWay()) {
    delete watch;
    return;
  }
  // Their ends come as aborted, and the last one lets the watch go.
  ::CancelIoEx(handleOf(socket.socket_), nullptr);
  if (watch->send != nullptr && watch->send->op.underWay) awaitCancelledSend(watch->send->op);
}

std::error_code Poller::watchListener(NativeSocket listener, SocketWatcher& watcher) {
  LPFN_ACCEPTEX acceptEx = nullptr;
  GUID acceptExId = WSAID_ACCEPTEX;
  DWORD size = 0;
  if (::WSAIoctl(listener, SIO_GET_EXTENSION_FUNCTION_POINTER, &acceptExId, sizeof acceptExId, &acceptEx,
                 sizeof acceptEx, &size, nullptr, nullptr) != 0) {
    return lastError();
  }
  sockaddr_storage address{};
  int length = sizeof address;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) return lastError();
  auto* const watch = new (std::nothrow) ListenerWatch(listener, address.ss_family, acceptEx, watcher);
  if (watch == nullptr) return std::make_error_code(std::errc::not_enough_memory);
  try {
    listeners_.push_back(watch);
  } catch (const std::bad_alloc&) {
    delete watch;
    return std::make_error_code(std::errc::not_enough_memory);
  }
  if (::CreateIoCompletionPort(handleOf(listener), static_cast<HANDLE>(port_), 0, 0) == nullptr) {
    listeners_.pop_back();
    delete watch;
    return {static_cast<int>(::GetLastError()), std::system_category()};
  }
  if (!startAccept(*watch)) {
    forgetListener(listener);
    return std::make_error_code(std::errc::not_enough_memory);
  }
  return {};
}

void Poller::forgetListener(NativeSocket listener) {
  ListenerWatch* const watch = listenerFor(listener);
  if (watch == nullptr) return;
  watch->watcher = nullptr;
  bool underWay = false;
  for (AcceptOp& op : watch->ops) {
    if (op.state == AcceptOp::State::Ended) {
      if (op.socket != INVALID_SOCKET) ::closesocket(op.socket);
      op.socket = INVALID_SOCKET;
      op.state = AcceptOp::State::Idle;
    }
    underWay = underWay || op.op.underWay;
  }
  if (underWay) ::CancelIoEx(handleOf(listener), nullptr);
  dropListenerIfDone(*watch);
}

Poller::ListenerWatch* Poller::listenerFor(NativeSocket listener) {
  for (ListenerWatch* watch : listeners_) {
    if (watch->listener == listener && watch->watcher != nullptr) return watch;
  }
  return nullptr;
}

// Starts an accept into a new socket in every free slot (the next end or
// hand-out frees one and starts it again). One that cannot start (no
// socket, or AcceptEx refused) ends at once with its failure, through the
// port like any other, and no more start this time: a failure to accept
// ends serving, and one tells of it. False only when not even that could be
// queued (the system is out of memory): the failure then waits to be handed
// out with no news of it to come.
bool Poller::startAccept(ListenerWatch& listener) {
  if (listener.watcher == nullptr) return true;
  for (AcceptOp& op : listener.ops) {
    if (op.state != AcceptOp::State::Idle) continue;
    op.state = AcceptOp::State::Started;
    op.number = ++listener.started;
    op.error = 0;
    op.failedToStart = false;
    op.op.start();
    op.socket = ::WSASocketW(listener.family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                             WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (op.socket != INVALID_SOCKET) {
      DWORD received = 0;
      if (listener.acceptEx(listener.listener, op.socket, op.addresses, 0, kAddressRoom, kAddressRoom, &received,
                            &op.op.overlapped) ||
          WSAGetLastError() == ERROR_IO_PENDING) {
        continue;
      }
    }
    op.error = WSAGetLastError();
    op.failedToStart = true;
    if (op.socket != INVALID_SOCKET) ::closesocket(op.socket);
    op.socket = INVALID_SOCKET;
    op.op.overlapped.Internal = 0;  // ended, as far as accept() looks
    if (::PostQueuedCompletionStatus(static_cast<HANDLE>(port_), 0, 0, &op.op.overlapped)) return true;
    op.op.underWay = false;
    op.state = AcceptOp::State::Ended;
    return false;
  }
  return true;
}

Accepted Poller::accept(NativeSocket listener) {
  ListenerWatch* const watch = listenerFor(listener);
  if (watch == nullptr) return {kNoSocket, {WSAENOTSOCK, std::system_category()}};
  AcceptOp* op = watch->oldestEnded();
  if (op == nullptr) {
    // An accept under way may have ended with its end still on the port:
    // the oldest such is handed out now, and its end, once taken, only
    // frees it.
    for (AcceptOp& started : watch->ops) {
      if (started.state == AcceptOp::State::Started && HasOverlappedIoCompleted(&started.op.overlapped) &&
          (op == nullptr || started.number < op->number)) {
        op = &started;
      }
    }
    if (op != nullptr) {
      op->noteResult(watch->listener);
      op->state = AcceptOp::State::Taken;
    }
  } else {
    op->state = AcceptOp::State::Idle;
  }
  if (op == nullptr) {
    // Nothing has ended; one that cannot even start is handed out at once.
    startAccept(*watch);
    op = watch->oldestEnded();
    if (op == nullptr) return {};
    op->state = AcceptOp::State::Idle;
  }
  const SOCKET socket = op->socket;
  const int error = op->error;
  op->socket = INVALID_SOCKET;
  startAccept(*watch);

  if (error != 0) {
    if (socket != INVALID_SOCKET) ::closesocket(socket);
    return {kNoSocket, {error, std::system_category()}};
  }
  // Until told its listener, the socket refuses getpeername, shutdown and
  // the like.
  ::setsockopt(socket, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<const char*>(&watch->listener),
               sizeof watch->listener);
  u_long nonBlocking = 1;
  if (::ioctlsocket(socket, FIONBIO, &nonBlocking) != 0) {
    const int failure = WSAGetLastError();
    ::closesocket(socket);
    return {kNoSocket, {failure, std::system_category()}};
  }
  return {socket, {}};
}

// An accept's end, taken from the port: it waits to be handed out, or, if
// it was already, it is free again. The listener hears of every accept that
// waits, and the next accept starts meanwhile.
void Poller::acceptEnded(AcceptOp& op) {
  ListenerWatch& watch = *static_cast<ListenerWatch*>(op.op.owner);
  if (op.state == AcceptOp::State::Taken) {
    op.state = AcceptOp::State::Idle;
  } else {
    op.state = AcceptOp::State::Ended;
    if (watch.watcher != nullptr) op.noteResult(watch.listener);
  }
  if (watch.watcher == nullptr) {
    if (op.state == AcceptOp::State::Ended) {
      if (op.socket != INVALID_SOCKET) ::closesocket(op.socket);
      op.socket = INVALID_SOCKET;
      op.state = AcceptOp::State::Idle;
    }
    dropListenerIfDone(watch);
    return;
  }
  startAccept(watch);
  if (watch.oldestEnded() != nullptr) watch.watcher->onSocket({});
}

void Poller::dropListenerIfDone(ListenerWatch& listener) {
  if (listener.watcher != nullptr || !listener.idle()) return;
  std::erase(listeners_, &listener);
  delete &listener;
}

void Poller::wake() { ::PostQueuedCompletionStatus(static_cast<HANDLE>(port_), 0, 0, nullptr); }

bool Poller::wait(int timeoutMs) {
  OVERLAPPED_ENTRY ends[kNewsAtOnce];
  ULONG count = 0;
  const DWORD timeout = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
  if (!::GetQueuedCompletionStatusEx(static_cast<HANDLE>(port_), ends, kNewsAtOnce, &count, timeout, FALSE)) {
    return false;  // the time is up
  }
  bool woken = false;
  for (ULONG i = 0; i < count; ++i) {
    OVERLAPPED* const overlapped = ends[i].lpOverlapped;
    if (overlapped == nullptr) {
      woken = true;
      continue;
    }
    Op& op = *reinterpret_cast<Op*>(overlapped);
    op.underWay = false;
    if (op.kind == OpKind::Accept) {
      acceptEnded(*reinterpret_cast<AcceptOp*>(&op));
      continue;
    }
    SocketWatch& watch = *static_cast<SocketWatch*>(op.owner);
    bool failed = op.failed();
    if (op.kind == OpKind::Send) {
      SendOp& send = *watch.send;
      if (failed) send.failed = true;
      else send.sent = ends[i].dwNumberOfBytesTransferred;
      // A receive's news that waited for this end comes with it.
      failed = failed || watch.receiveFailed;
      watch.receiveFailed = false;
    } else if (watch.send != nullptr && watch.send->op.underWay) {
      watch.receiveFailed = watch.receiveFailed || failed;
      continue;
    }
    if (watch.watcher == nullptr) {
      if (!watch.underWay()) delete &watch;
      continue;
    }
    watch.watcher->onSocket({failed, failed});
  }
  return woken;
}

}  // namespace http_server
