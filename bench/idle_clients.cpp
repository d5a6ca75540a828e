// The idle-connection load: opens COUNT keep-alive connections to a server,
// has each carry one request and read its whole response, then holds them all
// open and silent until the process is killed, so that the benchmark can read
// what the idle connections cost the server.
//
//   idle_clients COUNT PORT ADDRESS...
//
// Connections go round-robin to the IPv4 ADDRESSes (loopback addresses such as
// 127.0.0.1 and 127.0.0.2 all reach a wildcard listener), since each address
// brings its own range of ephemeral ports. At most kInFlight connections are
// being opened at once, within the server's listen backlog. When every
// connection is idle or has failed (or the time is up) it prints one line,
// "ready held=H failed=F", and waits to be killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kInFlight = 256;
constexpr auto kTimeLimit = std::chrono::seconds(120);
constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";

enum class Phase : unsigned char { Unused, Connecting, Reading };

struct Slot {
  Phase phase = Phase::Unused;
  std::string received;
};

// True once `r` holds a whole response: a head and Content-Length body bytes.
bool responseComplete(const std::string& r) {
  const std::size_t headEnd = r.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  std::size_t length = 0;
  for (std::size_t at = 0; at < headEnd;) {
    const std::size_t eol = r.find("\r\n", at);
    std::string_view line(r.data() + at, eol - at);
    constexpr std::string_view kName = "content-length:";
    if (line.size() > kName.size()) {
      bool match = true;
      for (std::size_t i = 0; i < kName.size() && match; ++i) match = (line[i] | 0x20) == kName[i];
      if (match) length = std::strtoul(std::string(line.substr(kName.size())).c_str(), nullptr, 10);
    }
    at = eol + 2;
  }
  return r.size() >= headEnd + 4 + length;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: idle_clients COUNT PORT ADDRESS...\n");
    return 2;
  }
  const long count = std::atol(argv[1]);
  const auto port = static_cast<unsigned short>(std::atoi(argv[2]));
  std::vector<sockaddr_in> targets;
  for (int i = 3; i < argc; ++i) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, argv[i], &a.sin_addr) != 1) {
      std::fprintf(stderr, "idle_clients: not an IPv4 address: %s\n", argv[i]);
      return 2;
    }
    targets.push_back(a);
  }
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  const int epoll = epoll_create1(0);
  std::vector<Slot> slots(static_cast<std::size_t>(files.rlim_cur));
  long started = 0, held = 0, failed = 0, pending = 0;

  auto fail = [&](int fd) {
    epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    slots[fd] = Slot{};
    ++failed;
    --pending;
  };
  auto start = [&] {
    const sockaddr_in& to = targets[static_cast<std::size_t>(started++) % targets.size()];
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0 || static_cast<std::size_t>(fd) >= slots.size()) {
      if (fd >= 0) close(fd);
      ++failed;
      return;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
      close(fd);
      ++failed;
      return;
    }
    slots[fd].phase = Phase::Connecting;
    epoll_event e{};
    e.events = EPOLLOUT;
    e.data.fd = fd;
    epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e);
    ++pending;
  };

  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  epoll_event ready[256];
  while (held + failed < count && std::chrono::steady_clock::now() < deadline) {
    while (pending < kInFlight && started < count) start();
    const int n = epoll_wait(epoll, ready, 256, 1000);
    for (int i = 0; i < n; ++i) {
      const int fd = ready[i].data.fd;
      Slot& slot = slots[fd];
      if (slot.phase == Phase::Connecting) {
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0 || send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size())) {
          fail(fd);
          continue;
        }
        slot.phase = Phase::Reading;
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = fd;
        epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &e);
        continue;
      }
      char buffer[4096];
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got <= 0) {
        if (got < 0 && errno == EAGAIN) continue;
        fail(fd);
        continue;
      }
      slot.received.append(buffer, static_cast<std::size_t>(got));
      if (responseComplete(slot.received)) {
        // Idle from now on: out of the loop, open, never read or written.
        epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
        std::string().swap(slot.received);
        ++held;
        --pending;
      }
    }
  }
  std::printf("ready held=%ld failed=%ld\n", held, failed + (count - held - failed));
  std::fflush(stdout);
  for (;;) pause();
}
