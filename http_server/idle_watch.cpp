#include "http_server/idle_watch.hpp"

#if defined(__linux__)
#include <sys/epoll.h>
#include <unistd.h>

#include <system_error>
#endif

namespace http_server {

#if defined(__linux__)

namespace {
// The most sockets with news taken at one reading; more wait for the next.
constexpr int kNewsAtOnce = 128;
}  // namespace

IdleWatch::IdleWatch(asio::io_context& context, Ready ready) : set_(context), ready_(ready) {
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) return;
  asio::error_code ec;
  set_.assign(set, ec);
  if (ec) ::close(set);
}

bool IdleWatch::add(int socket, void* watched) {
  if (!set_.is_open()) return false;
  // Edge-triggered: news is a change, so a socket is never reported again
  // for bytes it had already, and its connection reads until the socket is
  // empty before it waits idle.
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.ptr = watched;
  if (::epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, socket, &event) != 0) return false;
  if (!armed_) arm();
  return true;
}

void IdleWatch::remove(int socket) {
  epoll_event unused{};
  ::epoll_ctl(set_.native_handle(), EPOLL_CTL_DEL, socket, &unused);
}

void IdleWatch::arm() {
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

void IdleWatch::readNews() {
  epoll_event news[kNewsAtOnce];
  const int n = ::epoll_wait(set_.native_handle(), news, kNewsAtOnce, 0);
  for (int i = 0; i < n; ++i) ready_(news[i].data.ptr);
}

#else

IdleWatch::IdleWatch(asio::io_context&, Ready) {}
bool IdleWatch::add(int, void*) { return false; }
void IdleWatch::remove(int) {}

#endif

}  // namespace http_server
