#include "http_server/poller.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>

namespace http_server {

namespace {
// The most sockets with news taken at one wait.
constexpr int kNewsAtOnce = 256;
constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
// What the wake-up's news carries in place of a watcher.
char wakeUpMark;
}  // namespace

Poller::~Poller() {
  if (wakeUp_ >= 0) ::close(wakeUp_);
  if (set_ >= 0) ::close(set_);
}

std::error_code Poller::open() {
  set_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (set_ < 0) return {errno, std::system_category()};
  wakeUp_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeUp_ < 0) return {errno, std::system_category()};
  if (!control(EPOLL_CTL_ADD, wakeUp_, EPOLLIN | EPOLLET, &wakeUpMark)) return {errno, std::system_category()};
  return {};
}

bool Poller::control(int operation, int descriptor, std::uint32_t events, void* data) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = data;
  return ::epoll_ctl(set_, operation, descriptor, &event) == 0;
}

bool Poller::join(Socket& socket, SocketWatcher& watcher) {
  if (!control(EPOLL_CTL_ADD, socket.fd_, kReadEvents, &watcher)) return false;
  socket.inSet_ = true;
  return true;
}

bool Poller::waitWritable(Socket& socket, SocketWatcher& watcher, std::string_view) {
  if (socket.watchesWrites_) return true;
  const bool joined = socket.inSet_;
  if (!control(joined ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket.fd_, kReadEvents | EPOLLOUT, &watcher)) return false;
  socket.inSet_ = socket.watchesWrites_ = true;
  return true;
}

void Poller::forget(Socket& socket) {
  if (socket.inSet_) control(EPOLL_CTL_DEL, socket.fd_, 0, nullptr);
  socket.inSet_ = socket.watchesWrites_ = false;
}

std::error_code Poller::watchListener(NativeSocket listener, SocketWatcher& watcher) {
  const int flags = ::fcntl(listener, F_GETFL);
  if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) < 0) return {errno, std::system_category()};
  // Exclusive: a connection wakes one of the loops that sleep on the
  // listener, not every one. The flag is set only here, as the system
  // allows it, and never changed afterwards. A system without it wakes
  // them all, which costs time but loses nothing. Level-triggered, unlike
  // the connections: see the header.
  if (control(EPOLL_CTL_ADD, listener, EPOLLIN | EPOLLEXCLUSIVE, &watcher)) return {};
  if (errno == EINVAL && control(EPOLL_CTL_ADD, listener, EPOLLIN, &watcher)) return {};
  return {errno, std::system_category()};
}

void Poller::forgetListener(NativeSocket listener) { control(EPOLL_CTL_DEL, listener, 0, nullptr); }

Accepted Poller::accept(NativeSocket listener) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return {fd, {}};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    if (errno != EINTR) return {kNoSocket, {errno, std::system_category()}};
  }
}

void Poller::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(wakeUp_, &one, sizeof one);
}

bool Poller::wait(int timeoutMs) {
  epoll_event news[kNewsAtOnce];
  const int n = ::epoll_wait(set_, news, kNewsAtOnce, timeoutMs);
  bool woken = false;
  for (int i = 0; i < n; ++i) {
    void* const data = news[i].data.ptr;
    if (data == &wakeUpMark) {
      std::uint64_t rung;
      [[maybe_unused]] const ssize_t ignored = ::read(wakeUp_, &rung, sizeof rung);
      woken = true;
      continue;
    }
    const std::uint32_t events = news[i].events;
    static_cast<SocketWatcher*>(data)->onSocket(
        {(events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0, (events & EPOLLERR) != 0});
  }
  return woken;
}

}  // namespace http_server
