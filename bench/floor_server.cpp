// The floor: the least work a server can do to give the greeting service's
// answer, so that the benchmark can tell the cost of the kernel and of the
// mandatory console write apart from the cost of homepage's own code.
//
// One epoll loop per CPU the process may use, counted as homepage counts its
// event loops (the affinity mask and the cgroup's CPU quota: pinned to one
// core, it runs one loop), each with its own listening socket on port 10000
// (SO_REUSEPORT, allowed here and nowhere else). A loop reads what a
// connection has sent, counts the complete request heads in it (each ends in
// an empty line, CR LF CR LF), writes the 23-byte console line once per head
// with write(1, ..., 23), and answers all of them with one write of the exact
// greeting response bytes. The Date is rendered at most once a second.
//
//   floor_server          keep-alive: connections stay open
//   floor_server close    every response carries "Connection: close" and the
//                         connection is closed after it (the benchmark starts
//                         the floor this way for its connection-per-request run)
//
// No parsing beyond the head count, no routing, no bodies: it is a measuring
// instrument, not a server. A response the socket cannot take whole ends the
// connection, which wrk then reports as an error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "http_server/usable_cpus.hpp"

namespace {

constexpr int kPort = 10000;
constexpr char kConsoleLine[] = "Endpoint Hit: homePage\n";
constexpr std::size_t kConsoleLineLength = sizeof kConsoleLine - 1;
constexpr std::size_t kReadSize = 64 * 1024;
// Descriptors are small integers; each connection's partial-terminator state
// lives at its descriptor's index. Only touched pages cost memory.
constexpr int kMaxDescriptors = 1 << 20;
unsigned char partialTerminator[kMaxDescriptors];

bool closeMode = false;

// The greeting response with a Date of fixed width at a fixed offset.
class Response {
 public:
  explicit Response(bool close) {
    bytes_ = "HTTP/1.1 200 OK\r\nDate: ";
    dateOffset_ = bytes_.size();
    bytes_ += "Thu, 01 Jan 1970 00:00:00 GMT\r\nContent-Length: 16\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n";
    if (close) bytes_ += "Connection: close\r\n";
    bytes_ += "\r\nWelcome homepage";
  }

  // Re-renders the Date when the second has changed since the last call.
  const std::string& current() {
    const std::time_t now = std::time(nullptr);
    if (now != renderedAt_) {
      renderedAt_ = now;
      std::tm utc{};
      gmtime_r(&now, &utc);
      char date[32];
      std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
      std::memcpy(bytes_.data() + dateOffset_, date, 29);
    }
    return bytes_;
  }

 private:
  std::string bytes_;
  std::size_t dateOffset_ = 0;
  std::time_t renderedAt_ = -1;
};

// Counts the heads that end in `data`, carrying a terminator split across
// reads in `state` (how many bytes of CR LF CR LF are already matched).
std::size_t countHeads(const char* data, std::size_t size, unsigned char& state) {
  static constexpr char kTerminator[] = "\r\n\r\n";
  std::size_t heads = 0;
  unsigned char s = state;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (c == kTerminator[s]) {
      if (++s == 4) {
        ++heads;
        s = 0;
      }
    } else {
      s = c == '\r' ? 1 : 0;
    }
  }
  state = s;
  return heads;
}

int openListener() {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(kPort);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 65535) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}


void serveLoop(int listener) {
  const int epoll = epoll_create1(0);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);

  Response response(closeMode);
  std::vector<char> in(kReadSize);
  std::string out;
  epoll_event ready[256];
  for (;;) {
    const int n = epoll_wait(epoll, ready, 256, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == listener) {
        for (;;) {
          const int peer = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
          if (peer < 0) break;
          if (peer >= kMaxDescriptors) {
            close(peer);
            continue;
          }
          int one = 1;
          setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          partialTerminator[peer] = 0;
          epoll_event add{};
          add.events = EPOLLIN;
          add.data.fd = peer;
          epoll_ctl(epoll, EPOLL_CTL_ADD, peer, &add);
        }
        continue;
      }
      const ssize_t got = read(fd, in.data(), in.size());
      if (got <= 0) {
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        close(fd);  // closing also takes it out of the epoll set: no EPOLL_CTL_DEL
        continue;
      }
      const std::size_t heads = countHeads(in.data(), static_cast<std::size_t>(got), partialTerminator[fd]);
      if (heads == 0) continue;
      for (std::size_t h = 0; h < heads; ++h) {
        [[maybe_unused]] const ssize_t ignored = write(1, kConsoleLine, kConsoleLineLength);
      }
      const std::string& one = response.current();
      const char* data = one.data();
      std::size_t size = one.size();
      if (heads > 1) {
        out.clear();
        for (std::size_t h = 0; h < heads; ++h) out += one;
        data = out.data();
        size = out.size();
      }
      const ssize_t sent = write(fd, data, size);
      if (sent != static_cast<ssize_t>(size) || closeMode) close(fd);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A peer gone before its answer must cost a failed write, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  closeMode = argc > 1 && std::strcmp(argv[1], "close") == 0;
  const unsigned cpus = http_server::usableCpuCount();
  std::vector<int> listeners;
  for (unsigned i = 0; i < cpus; ++i) {
    const int fd = openListener();
    if (fd < 0) {
      std::fprintf(stderr, "floor_server: cannot listen on port %d: %s\n", kPort, std::strerror(errno));
      return 1;
    }
    listeners.push_back(fd);
  }
  std::vector<std::thread> loops;
  for (int fd : listeners) loops.emplace_back(serveLoop, fd);
  for (auto& loop : loops) loop.join();
}
