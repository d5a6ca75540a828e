#include "http_server/socket_watch.hpp"

#if defined(__linux__)
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>

namespace http_server {

namespace {
// The most sockets with news taken at one reading.
constexpr int kNewsAtOnce = 128;
// The most readings of the set at one wake-up of the loop while it has other
// work. News that came while a batch was served is read straight away,
// without the reactor's wait and re-arm, two system calls that the reading
// itself does not need; after a few readings the loop's other work (timers,
// handlers queued on it) gets its turn.
constexpr int kReadingsAtOnce = 8;
// How long the watch keeps the turn, sleeps in the set included, on a loop
// with nothing else to do, and how long one sleep lasts without news. Giving
// the turn back costs a re-arm now and then; it bounds what a wake-up that
// the watch does not know of could wait, and a loop left idle then waits in
// its reactor as usual, for whatever comes first.
constexpr auto kTurnLimit = std::chrono::milliseconds(10);
constexpr int kSleepMs = 10;
// Edge-triggered: news is a change, so a socket is never reported again for
// bytes it had already, and its connection reads until the socket is empty
// (or writes until it is full) before it waits.
constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
}  // namespace

SocketWatch::SocketWatch(asio::io_context& context, Ready ready) : set_(context), ready_(ready) {
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) throw std::system_error(errno, std::system_category(), "epoll_create1");
  set_.assign(set);
  doorbell_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (doorbell_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
  if (!control(EPOLL_CTL_ADD, doorbell_, EPOLLIN | EPOLLET, &doorbellNews_)) {
    const int error = errno;
    ::close(doorbell_);
    throw std::system_error(error, std::system_category(), "epoll_ctl");
  }
}

SocketWatch::~SocketWatch() { ::close(doorbell_); }

bool SocketWatch::add(int socket, void* watched) { return join(socket, kReadEvents, watched); }

bool SocketWatch::addWrites(int socket, void* watched) {
  return control(EPOLL_CTL_MOD, socket, kReadEvents | EPOLLOUT, watched);
}

void SocketWatch::remove(int socket) { control(EPOLL_CTL_DEL, socket, 0, nullptr); }

bool SocketWatch::addListener(int listener, void (*news)(void*), void* context) {
  listener_ = {news, context};
  return join(listener, EPOLLIN | EPOLLET, &listener_);
}

void SocketWatch::nudge() {
  // Counted before the look at the sleep, which the watch marks before it
  // looks at the count: one of the two sees the other.
  nudges_.fetch_add(1, std::memory_order_seq_cst);
  if (!sleeping_.load(std::memory_order_seq_cst)) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(doorbell_, &one, sizeof one);
}

// A descriptor joins the set, and the set is waited on from then on.
bool SocketWatch::join(int descriptor, std::uint32_t events, void* watched) {
  if (!control(EPOLL_CTL_ADD, descriptor, events, watched)) return false;
  if (!armed_) arm();
  return true;
}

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
  const auto turnEnds = std::chrono::steady_clock::now() + kTurnLimit;
  int timeout = 0;
  for (int round = 0;; ++round) {
    const int n = ::epoll_wait(set_.native_handle(), news, kNewsAtOnce, timeout);
    if (timeout != 0) sleeping_.store(false, std::memory_order_relaxed);
    bool nudged = false;
    for (int i = 0; i < n; ++i) {
      void* const watched = news[i].data.ptr;
      if (watched == &listener_) listener_.news(listener_.context);
      else if (watched == &doorbellNews_) nudged = true;
      else ready_(watched, (news[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
    }
    if (nudged) {
      std::uint64_t rung;
      [[maybe_unused]] const ssize_t ignored = ::read(doorbell_, &rung, sizeof rung);
      nudgesSeen_ = nudges_.load(std::memory_order_seq_cst);
      return;
    }
    if (timeout != 0 && n <= 0) return;  // a sleep without news: the loop is idle
    timeout = nextWait(n, round, turnEnds);
    if (timeout < 0) return;
  }
}

// After a round of `n` sockets' news: how long the next reading may wait for
// news, or -1 to hand the turn back to the loop.
int SocketWatch::nextWait(int n, int round, std::chrono::steady_clock::time_point turnEnds) {
  if (holds_ == 0) {
    if (std::chrono::steady_clock::now() >= turnEnds) return -1;
    sleeping_.store(true, std::memory_order_seq_cst);
    const std::uint64_t nudges = nudges_.load(std::memory_order_seq_cst);
    if (nudges == nudgesSeen_) return kSleepMs;
    // Handed a handler since the last look: the loop runs it first.
    sleeping_.store(false, std::memory_order_relaxed);
    nudgesSeen_ = nudges;
    return -1;
  }
  // A lone socket's news is seldom followed at once by more: another
  // reading would most likely find nothing.
  if (n < 2 || round + 1 >= kReadingsAtOnce) return -1;
  return 0;
}

}  // namespace http_server

#endif
