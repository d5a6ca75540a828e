#include "http_server/socket_watch.hpp"

#if defined(__linux__)
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace http_server {

namespace {
// The most sockets with news taken at one reading.
constexpr int kNewsAtOnce = 128;
// The most readings of the set at one wake-up of the loop. News that came
// while a batch was served is read straight away, without the reactor's wait
// and re-arm, two system calls that the reading itself does not need; after
// a few readings the loop's other work (timers, handlers posted from other
// threads) gets its turn.
constexpr int kReadingsAtOnce = 8;
// Edge-triggered: news is a change, so a socket is never reported again for
// bytes it had already, and its connection reads until the socket is empty
// (or writes until it is full) before it waits.
constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
}  // namespace

SocketWatch::SocketWatch(asio::io_context& context, Ready ready) : set_(context), ready_(ready) {
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) throw std::system_error(errno, std::system_category(), "epoll_create1");
  set_.assign(set);
}

bool SocketWatch::add(int socket, void* watched) {
  if (!control(EPOLL_CTL_ADD, socket, kReadEvents, watched)) return false;
  if (!armed_) arm();
  return true;
}

bool SocketWatch::addWrites(int socket, void* watched) {
  return control(EPOLL_CTL_MOD, socket, kReadEvents | EPOLLOUT, watched);
}

void SocketWatch::remove(int socket) { control(EPOLL_CTL_DEL, socket, 0, nullptr); }

bool SocketWatch::control(int operation, int socket, std::uint32_t events, void* watched) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = watched;
  return ::epoll_ctl(set_.native_handle(), operation, socket, &event) == 0;
}

void SocketWatch::arm() {
  armed_ = true;
  set_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const asio::error_code& ec) {
    if (ec) {
      armed_ = false;
      return;
    }
    // Still armed meanwhile: a socket added while the news is served must
    // not start a second wait.
    readNews();
    arm();
  });
}

void SocketWatch::readNews() {
  epoll_event news[kNewsAtOnce];
  for (int round = 0; round < kReadingsAtOnce; ++round) {
    const int n = ::epoll_wait(set_.native_handle(), news, kNewsAtOnce, 0);
    for (int i = 0; i < n; ++i) ready_(news[i].data.ptr, (news[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
    // A lone socket's news is seldom followed at once by more: another
    // reading would most likely find nothing.
    if (n < 2) break;
  }
}

}  // namespace http_server

#endif
