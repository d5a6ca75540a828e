// The event loop over the system's backend, with real sockets: work posted
// from another thread wakes it at once, deadlines fire in order, a socket
// that was read dry is reported again when more bytes come, and a socket
// that was forgotten and closed is never reported again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http_server/event_loop.hpp"
#include "http_server/listener.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace http_server {
namespace {

using namespace std::chrono_literals;

// How long a test waits for something that should come at once before it
// calls it missing: a guard against a hang, not a measure of speed.
constexpr auto kGuard = 5s;

#if defined(_WIN32)
void closeNative(NativeSocket s) { ::closesocket(s); }
int sendBytes(NativeSocket s, const char* bytes, int size) { return ::send(s, bytes, size, 0); }
int receiveBytes(NativeSocket s, char* into, int size) { return ::recv(s, into, size, 0); }
void setReceiveDeadline(NativeSocket s, std::chrono::milliseconds after) {
  const DWORD ms = static_cast<DWORD>(after.count());
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}
#else
void closeNative(NativeSocket s) { ::close(s); }
int sendBytes(NativeSocket s, const char* bytes, int size) {
  return static_cast<int>(::send(s, bytes, static_cast<std::size_t>(size), MSG_NOSIGNAL));
}
int receiveBytes(NativeSocket s, char* into, int size) {
  return static_cast<int>(::recv(s, into, static_cast<std::size_t>(size), 0));
}
void setReceiveDeadline(NativeSocket s, std::chrono::milliseconds after) {
  timeval tv{};
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(after.count() / 1000);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>(after.count() % 1000 * 1000);
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
#endif

// A connected pair over loopback: `client` is a plain blocking socket the
// test writes with; `server` is the accepted, non-blocking end that a loop
// watches.
struct Pair {
  NativeSocket client = kNoSocket;
  NativeSocket server = kNoSocket;
};

Pair connectedPair(EventLoop& loop) {
  const ListenResult listening = listenOn("127.0.0.1", 0);
  if (listening.error) return {};
  struct Nobody final : SocketWatcher {
    void onSocket(SocketNews) override {}
  };
  static Nobody nobody;
  Pair pair;
  if (loop.watchListener(listening.socket, nobody)) return {};
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(listening.socket, reinterpret_cast<sockaddr*>(&address), &size);
  pair.client = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(pair.client, reinterpret_cast<sockaddr*>(&address), size);
  const auto until = std::chrono::steady_clock::now() + kGuard;
  while (pair.server == kNoSocket && std::chrono::steady_clock::now() < until) {
    pair.server = loop.accept(listening.socket).socket;
    if (pair.server == kNoSocket) std::this_thread::sleep_for(1ms);
  }
  loop.forgetListener(listening.socket);
  closeListener(listening.socket);
  return pair;
}

// Counts news, and stops its loop at the first.
struct Counter final : SocketWatcher {
  explicit Counter(EventLoop& stopped) : loop(stopped) {}
  void onSocket(SocketNews) override {
    ++news;
    loop.stop();
  }
  EventLoop& loop;
  int news = 0;
};

std::unique_ptr<EventLoop> makeLoop() {
  std::error_code error;
  auto loop = EventLoop::make(error);
  EXPECT_TRUE(loop) << error.message();
  return loop;
}

// Stops the loop after `delay`, so that a run() that nothing else ends comes
// back.
void stopAfter(EventLoop& loop, std::chrono::milliseconds delay) {
  loop.after(delay, {[](void* l, std::uintptr_t) { static_cast<EventLoop*>(l)->stop(); }, &loop});
}

TEST(EventLoop, WorkPostedWhileItSleepsRunsAtOnce) {
  auto loop = makeLoop();
  ASSERT_TRUE(loop);
  std::promise<void> ran;
  auto stopped = std::async(std::launch::async, [&] { return loop->run(); });
  // The loop has nothing to do: it sleeps with no deadline, and only the
  // post can wake it.
  std::this_thread::sleep_for(50ms);
  Posted run{{[](void* p, std::uintptr_t) { static_cast<std::promise<void>*>(p)->set_value(); }, &ran}};
  Posted stop{{[](void* l, std::uintptr_t) { static_cast<EventLoop*>(l)->stop(); }, loop.get()}};
  loop->post(run);
  ASSERT_EQ(ran.get_future().wait_for(kGuard), std::future_status::ready) << "the post did not wake the loop";
  loop->post(stop);
  ASSERT_EQ(stopped.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(stopped.get(), EventLoop::Ended::Stopped);
}

// Posts from several threads at once, many while the loop is busy running
// earlier ones: every one runs, each thread's in the order it posted them.
TEST(EventLoop, EveryPostRunsInItsThreadsOrder) {
  auto loop = makeLoop();
  ASSERT_TRUE(loop);
  static constexpr int kThreads = 4;
  static constexpr int kPosts = 5000;
  struct Seen {
    std::vector<int> last = std::vector<int>(kThreads, -1);
    int total = 0;
    bool inOrder = true;
    EventLoop* loop = nullptr;
  } seen;
  seen.loop = loop.get();
  // Each post carries its own node, as the server's do.
  std::vector<Posted> nodes(kThreads * kPosts);
  auto stopped = std::async(std::launch::async, [&] { return loop->run(); });
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) {
        Posted& node = nodes[static_cast<std::size_t>(t * kPosts + i)];
        node.work = {[](void* p, std::uintptr_t what) {
                       auto& s = *static_cast<Seen*>(p);
                       const int thread = static_cast<int>(what >> 32);
                       const int number = static_cast<int>(what & 0xffffffff);
                       if (number != s.last[thread] + 1) s.inOrder = false;
                       s.last[thread] = number;
                       if (++s.total == kThreads * kPosts) s.loop->stop();
                     },
                     &seen, static_cast<std::uintptr_t>(t) << 32 | static_cast<std::uintptr_t>(i)};
        loop->post(node);
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  ASSERT_EQ(stopped.wait_for(kGuard), std::future_status::ready) << "a post was lost";
  EXPECT_EQ(seen.total, kThreads * kPosts);
  EXPECT_TRUE(seen.inOrder);
}

// A node posted again from its own work runs again, after the others.
TEST(EventLoop, ANodePostedAgainFromItsWorkRunsAgain) {
  auto loop = makeLoop();
  ASSERT_TRUE(loop);
  struct Again {
    EventLoop* loop;
    Posted node;
    int runs = 0;
  } again{loop.get(), {}};
  again.node.work = {[](void* p, std::uintptr_t) {
                       auto& a = *static_cast<Again*>(p);
                       if (++a.runs < 3) a.loop->post(a.node);
                       else a.loop->stop();
                     },
                     &again};
  loop->post(again.node);
  auto stopped = std::async(std::launch::async, [&] { return loop->run(); });
  ASSERT_EQ(stopped.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(again.runs, 3);
}

// The word of a loop's blocking calls, driven by hand in each order in
// which a retake and the call's return can meet: exactly one of the two
// wins, the count of loops in calls stays true, and a retake never takes a
// call other than the one it saw.
TEST(BlockingWord, ARetakeAndTheCallsReturnNeverBothWin) {
  struct Case {
    const char* name;
    bool retakeFirst;    // the monitor's compare-and-swap comes before the return
    bool newCallSeen;    // the call returned and another began before the retake
  };
  const Case cases[] = {
      {"return, then retake", false, false},
      {"retake, then return", true, false},
      {"return and a new call, then a retake of the old one", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loop = makeLoop();
    ASSERT_TRUE(loop);
    BlockingWatch watch;
    watch.watched = true;
    loop->watchBlocking(watch);
    EXPECT_EQ(loop->blockingWord() & 1, 0u);
    ASSERT_TRUE(loop->enterBlocking());
    const std::uint64_t seen = loop->blockingWord();
    EXPECT_EQ(seen & 1, 1u) << "a call under way reads odd";
    EXPECT_EQ(watch.inCalls.load(), 1u);
    if (c.retakeFirst) {
      EXPECT_TRUE(loop->retake(seen));
      EXPECT_EQ(watch.inCalls.load(), 0u) << "the retake takes the call off the count";
      EXPECT_FALSE(loop->exitBlocking()) << "the thread in the call must learn that it lost the loop";
      EXPECT_EQ(watch.inCalls.load(), 0u);
      // The loop goes on with its new thread: its calls are watched again.
      std::thread next([&] {
        ASSERT_TRUE(loop->enterBlocking());
        EXPECT_EQ(watch.inCalls.load(), 1u);
        EXPECT_TRUE(loop->exitBlocking());
      });
      next.join();
    } else {
      EXPECT_TRUE(loop->exitBlocking());
      EXPECT_EQ(watch.inCalls.load(), 0u);
      if (c.newCallSeen) {
        ASSERT_TRUE(loop->enterBlocking());
        EXPECT_NE(loop->blockingWord(), seen) << "each call has a word of its own";
      }
      EXPECT_FALSE(loop->retake(seen)) << "a retake took a call that had ended";
      if (c.newCallSeen) {
        EXPECT_EQ(watch.inCalls.load(), 1u);
        EXPECT_TRUE(loop->exitBlocking());
      }
      EXPECT_EQ(watch.inCalls.load(), 0u);
    }
    EXPECT_FALSE(loop->retake(loop->blockingWord())) << "no call is under way";
  }
}

// Without a watch (no monitor, no spare) no call may block.
TEST(BlockingWord, AnUnwatchedLoopMayNotBlock) {
  auto loop = makeLoop();
  ASSERT_TRUE(loop);
  EXPECT_FALSE(loop->enterBlocking());
  BlockingWatch watch;  // a monitor that could not be had
  loop->watchBlocking(watch);
  EXPECT_FALSE(loop->enterBlocking());
}

// A loop retaken in work at its turn's end: a second thread runs the loop,
// and the work left behind the stuck item, while the first is still stuck;
// once back, the first thread's run() returns Retaken without running any
// more of the loop's work.
TEST(BlockingWord, ARetakenLoopGoesOnWithTheRestOfItsTurnOnTheNewThread) {
  auto loop = makeLoop();
  ASSERT_TRUE(loop);
  BlockingWatch watch;
  watch.watched = true;
  loop->watchBlocking(watch);
  struct Turn {
    EventLoop* loop = nullptr;
    std::promise<void> inCall;
    std::promise<void> release;
    std::shared_future<void> released{release.get_future().share()};
    std::atomic<bool> stuckReturned{false};
    std::thread::id restRanOn;
    std::thread::id stuckOn;
  } turn;
  turn.loop = loop.get();
  loop->atTurnEnd({[](void* p, std::uintptr_t) {
                     auto& t = *static_cast<Turn*>(p);
                     t.stuckOn = std::this_thread::get_id();
                     if (!t.loop->enterBlocking()) return;
                     t.inCall.set_value();
                     t.released.wait();
                     t.stuckReturned = !t.loop->exitBlocking();
                   },
                   &turn});
  loop->atTurnEnd({[](void* p, std::uintptr_t) {
                     auto& t = *static_cast<Turn*>(p);
                     t.restRanOn = std::this_thread::get_id();
                     t.loop->stop();
                   },
                   &turn});
  auto first = std::async(std::launch::async, [&] { return loop->run(); });
  ASSERT_EQ(turn.inCall.get_future().wait_for(kGuard), std::future_status::ready);
  ASSERT_TRUE(loop->retake(loop->blockingWord()));
  auto second = std::async(std::launch::async, [&] {
    const EventLoop::Ended ended = loop->run();
    return std::make_pair(ended, std::this_thread::get_id());
  });
  ASSERT_EQ(second.wait_for(kGuard), std::future_status::ready) << "the new thread waited for the stuck one";
  const auto [ended, secondId] = second.get();
  EXPECT_EQ(ended, EventLoop::Ended::Stopped);
  EXPECT_EQ(turn.restRanOn, secondId) << "the rest of the turn ran on the new thread";
  EXPECT_NE(turn.stuckOn, secondId);
  turn.release.set_value();
  ASSERT_EQ(first.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(first.get(), EventLoop::Ended::Retaken);
  EXPECT_TRUE(turn.stuckReturned);
}

TEST(EventLoop, DeadlinesFireInOrder) {
  auto loop = makeLoop();
  ASSERT_TRUE(loop);
  std::string fired;
  const auto mark = [](void* s, std::uintptr_t c) { static_cast<std::string*>(s)->push_back(static_cast<char>(c)); };
  loop->after(30ms, {mark, &fired, 'd'});
  loop->after(10ms, {mark, &fired, 'b'});
  loop->after(10ms, {mark, &fired, 'c'});  // due with b, set after it
  loop->after(0ms, {mark, &fired, 'a'});
  stopAfter(*loop, 40ms);
  EXPECT_EQ(loop->run(), EventLoop::Ended::Stopped);
  EXPECT_EQ(fired, "abcd");
}

// A loop, a connected pair whose server end it may watch, and a counter of
// that end's news.
class LoopSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    loop = makeLoop();
    ASSERT_TRUE(loop);
    pair = connectedPair(*loop);
    ASSERT_NE(pair.server, kNoSocket);
    watcher = std::make_unique<Counter>(*loop);
  }
  void TearDown() override {
    if (pair.client != kNoSocket) closeNative(pair.client);
  }

  std::unique_ptr<EventLoop> loop;
  Pair pair;
  std::unique_ptr<Counter> watcher;
};

// News is a change: a socket read dry is reported again only for bytes that
// come afterwards, and then it is.
TEST_F(LoopSocket, ASocketReadDryIsReportedAgainForMoreBytes) {
  Socket server(pair.server);
  Counter& counter = *watcher;
  char buffer[64];
  for (int round = 1; round <= 3; ++round) {
    ASSERT_EQ(sendBytes(pair.client, "bytes", 5), 5);
    ASSERT_TRUE(loop->waitReadable(server, counter));
    stopAfter(*loop, 5000ms);
    loop->run();
    ASSERT_GE(counter.news, round) << "no news of the bytes in round " << round;
    IoResult got{};
    std::size_t total = 0;
    while ((got = server.read(buffer, sizeof buffer)).io == Io::Moved) total += got.bytes;
    EXPECT_EQ(got.io, Io::Blocked);
    EXPECT_EQ(total, 5u);
    counter.news = round;
  }
  loop->forget(server);
}

TEST_F(LoopSocket, AForgottenSocketIsNeverReportedAgain) {
  Counter& counter = *watcher;
  {
    Socket server(pair.server);
    ASSERT_TRUE(loop->waitReadable(server, counter));
    loop->forget(server);
  }  // closed
  // Bytes, then the peer's end, for a socket that is gone.
  sendBytes(pair.client, "bytes", 5);
  closeNative(std::exchange(pair.client, kNoSocket));
  stopAfter(*loop, 100ms);
  loop->run();
  EXPECT_EQ(counter.news, 0);
}

// A socket that could not take all it was offered is reported once it has
// room; the bytes it did not take, offered again as the next write's first,
// reach the peer once and in order, however the backend moved them.
TEST_F(LoopSocket, AFullSocketIsReportedOnceItHasRoomAndNoByteGoesTwice) {
  Socket server(pair.server);
  Counter& counter = *watcher;
  // Far more than the socket buffers of both ends hold, in chunks the size
  // of a connection's answers; each byte says where it stands.
  constexpr std::size_t kTotal = 32u << 20;
  constexpr std::size_t kChunk = 64u << 10;
  std::string stream(kTotal, '\0');
  for (std::size_t i = 0; i < kTotal; ++i) stream[i] = static_cast<char>(i % 251);

  std::future<std::string> received;
  std::size_t sent = 0;
  int waits = 0;
  while (sent < kTotal) {
    const std::size_t offered = std::min(kChunk, kTotal - sent);
    const IoResult put = server.write(stream.data() + sent, offered);
    if (put.io == Io::Moved) {
      ASSERT_LE(put.bytes, offered);
      sent += put.bytes;
      continue;
    }
    ASSERT_EQ(put.io, Io::Blocked);
    // Full: the peer starts reading only now, so that the wait is real.
    if (!received.valid()) {
      setReceiveDeadline(pair.client, kGuard);
      received = std::async(std::launch::async, [this] {
        std::string got;
        std::vector<char> chunk(1u << 20);
        while (got.size() < kTotal) {
          const int n = receiveBytes(pair.client, chunk.data(), static_cast<int>(chunk.size()));
          if (n <= 0) break;
          got.append(chunk.data(), static_cast<std::size_t>(n));
        }
        return got;
      });
    }
    counter.news = 0;
    ASSERT_TRUE(loop->waitWritable(server, counter, std::string_view(stream).substr(sent, offered)));
    const auto until = std::chrono::steady_clock::now() + kGuard;
    while (counter.news == 0 && std::chrono::steady_clock::now() < until) {
      stopAfter(*loop, 100ms);
      loop->run();
    }
    ASSERT_GE(counter.news, 1) << "no news of room after " << sent << " bytes";
    ++waits;
  }
  ASSERT_TRUE(received.valid()) << "the socket took everything at once";
  ASSERT_EQ(received.wait_for(kGuard), std::future_status::ready);
  const std::string got = received.get();
  EXPECT_EQ(got.size(), kTotal);
  EXPECT_TRUE(got == stream) << "the bytes came out of order or twice";
  EXPECT_GE(waits, 1);
  loop->forget(server);
}

// Connections that come together, more of them than the backend takes at
// once, are each handed out once, by their listener's news alone.
TEST(LoopListener, ConnectionsThatComeTogetherAreEachHandedOutOnce) {
  auto loop = makeLoop();
  ASSERT_TRUE(loop);
  const ListenResult listening = listenOn("127.0.0.1", 0);
  ASSERT_FALSE(listening.error) << listening.error.message();
  constexpr std::size_t kClients = 40;
  // Takes every connection that waits at each piece of news, as the accept
  // loop does, and stops the loop once it has them all.
  struct Taker final : SocketWatcher {
    Taker(EventLoop& l, NativeSocket s) : loop(l), listener(s) {}
    void onSocket(SocketNews) override {
      for (;;) {
        const Accepted accepted = loop.accept(listener);
        if (accepted.socket == kNoSocket) {
          if (accepted.error) ++failures;
          break;
        }
        taken.push_back(accepted.socket);
      }
      if (taken.size() >= kClients) loop.stop();
    }
    EventLoop& loop;
    const NativeSocket listener;
    std::vector<NativeSocket> taken;
    int failures = 0;
  } taker(*loop, listening.socket);
  ASSERT_FALSE(loop->watchListener(listening.socket, taker));

  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(listening.socket, reinterpret_cast<sockaddr*>(&address), &size);
  // Every client is connected (the listen queue holds them) before the loop
  // runs at all.
  std::vector<NativeSocket> clients;
  std::vector<unsigned short> clientPorts;
  for (std::size_t i = 0; i < kClients; ++i) {
    const NativeSocket client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(client, kNoSocket);
    clients.push_back(client);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), size), 0);
    sockaddr_in own{};
    socklen_t ownSize = sizeof own;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&own), &ownSize);
    clientPorts.push_back(ntohs(own.sin_port));
  }
  const auto until = std::chrono::steady_clock::now() + kGuard;
  while (taker.taken.size() < kClients && std::chrono::steady_clock::now() < until) {
    stopAfter(*loop, 100ms);
    loop->run();
  }
  EXPECT_EQ(taker.failures, 0);
  // Each connection once: the peers of the sockets handed out are the
  // clients, every one of them.
  std::vector<unsigned short> peerPorts;
  for (const NativeSocket socket : taker.taken) {
    sockaddr_in peer{};
    socklen_t peerSize = sizeof peer;
    ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerSize);
    peerPorts.push_back(ntohs(peer.sin_port));
  }
  std::sort(peerPorts.begin(), peerPorts.end());
  std::sort(clientPorts.begin(), clientPorts.end());
  EXPECT_EQ(peerPorts, clientPorts);

  loop->forgetListener(listening.socket);
  closeListener(listening.socket);
  for (const NativeSocket socket : taker.taken) closeNative(socket);
  for (const NativeSocket client : clients) closeNative(client);
}

}  // namespace
}  // namespace http_server
