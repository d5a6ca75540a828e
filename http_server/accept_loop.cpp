#include "http_server/accept_loop.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <system_error>

#include "http_server/line_stream.hpp"
#include "http_server/listener.hpp"
#include "http_server/logger.hpp"
#include "http_server/net_errors.hpp"
#include "http_server/socket_options.hpp"

namespace http_server {

namespace {

// Connections taken at one piece of news before the loop's own connections
// get their turn, where one loop accepts for all. Where every loop accepts,
// each takes one at a time: news that repeats brings it back while more
// wait, and the loops seldom meet in an accept that finds none.
constexpr int kAcceptBatch = 64;

using Clock = std::chrono::steady_clock;

class AcceptLoop;

// What every accepting loop shares: the listener, the one retry state of the
// process, and the end of serving.
struct Accepting {
  Accepting(NativeSocket l, bool inherited) : listener(l), optionsInherited(inherited) {}

  const NativeSocket listener;
  const bool optionsInherited;
  // Every loop's accept loop, the first loop's first; set before any runs.
  std::vector<AcceptLoop*> loops;

  // The retry delay, as one loop alone would count it: failures in a row,
  // in whichever loop, double it, and a success starts it over.
  std::mutex retryLock;
  int delayMs = 0;                        // guarded by retryLock
  std::atomic<bool> delayed{false};       // delayMs is not 0: a success clears it
  // The end of the last pause, in Clock's ticks; 0 once a success followed
  // it. Read at every batch; written under retryLock.
  std::atomic<Clock::rep> pausedUntil{0};

  // Serving has ended: set once, by the loop whose accept failed for good,
  // which writes `failure` before it tells the others.
  std::atomic<bool> ended{false};
  std::string failure;
  // Loops that still watch the listener after the end; the last closes it.
  std::atomic<std::size_t> watching{0};
};

class AcceptLoop final : public SocketWatcher {
 public:
  AcceptLoop(Accepting& shared, EventLoop& loop, std::vector<Connections*> connections, int batch)
      : shared_(shared), listener_(shared.listener), loop_(loop), connections_(std::move(connections)),
        batch_(batch) {
    acceptMore_.work = work<&AcceptLoop::acceptMore>();
    watch_.work = work<&AcceptLoop::watch>();
    end_.work = work<&AcceptLoop::end>();
    stop_.work = work<&AcceptLoop::stop>();
  }

  void onSocket(SocketNews) override {
    if (!retrying_) acceptSome();
  }

  /// On the loop: its news of the listener comes to this from now on. The
  /// system's error when it refuses.
  std::error_code watchNow() {
    const std::error_code refused = loop_.watchListener(listener_, *this);
    watching_ = !refused;
    return refused;
  }
  /// From another thread: the same, on the loop soon.
  void watchSoon() { loop_.post(watch_); }

 private:
  template <void (AcceptLoop::*Member)()>
  Work work() {
    return {[](void* self, std::uintptr_t) { (static_cast<AcceptLoop*>(self)->*Member)(); }, this};
  }

  // Takes the connections that wait, up to its batch at a time: the rest
  // come with the next news where news repeats, and otherwise go on after
  // the loop's other work. Nothing is taken while the process pauses after
  // a failure, whichever loop had it.
  void acceptSome() {
    if (stopped_ || shared_.ended.load(std::memory_order_relaxed)) return;
    if (pausedNow()) return;
    for (int taken = 0; taken < batch_; ++taken) {
      const Accepted accepted = loop_.accept(listener_);
      if (accepted.socket != kNoSocket) {
        if (shared_.delayed.load(std::memory_order_relaxed)) startDelayOver();
        handOut(accepted.socket);
        continue;
      }
      if (!accepted.error) return;  // none waits: the next news tells of the next
      if (!goOnAfter(accepted.error)) return;
    }
    if (Poller::kListenerNewsRepeats) return;  // the next wait tells of more
    if (!morePosted_) {
      morePosted_ = true;
      loop_.post(acceptMore_);
    }
  }

  void acceptMore() {
    morePosted_ = false;
    if (!retrying_) acceptSome();
  }

  void retry() {
    retrying_ = false;
    if (stopped_) return;
    // Watched again after the pause. Should the system refuse that (out of
    // memory), the loop looks again a second later, silently: the failure
    // is the system's, not an accept's.
    if (!watching_ && watchNow()) {
      pauseUntil(Clock::now() + std::chrono::seconds(1));
      return;
    }
    acceptSome();
  }

  void watch() {
    // A loop whose watch the system refuses (out of memory) takes no
    // connections of its own: the loops that watch take them all.
    if (!stopped_) (void)watchNow();
  }

  // The next loop in turn serves the connection: this one at once, another
  // once it takes the work. A connection that no loop can take is closed.
  void handOut(NativeSocket socket) {
    if (!shared_.optionsInherited) applyConnectionOptions(socket);
    const std::size_t i = next_++ % connections_.size();
    if (i == 0) {
      connections_[0]->serve(socket);
      return;
    }
    if (!connections_[i]->handIn(socket)) Socket dropped(socket);
  }

  // What an accept failure means: true to go on at once (a connection that
  // died before it was taken), false while a retry waits for its delay or
  // once serving has ended.
  bool goOnAfter(const std::error_code& error) {
    switch (classifyAcceptError(error)) {
      case AcceptFailure::Skip:
        return true;
      case AcceptFailure::Temporary:
        pauseAfter(error);
        return false;
      case AcceptFailure::Fatal:
        break;
    }
    endServing(error);
    return false;
  }

  // A failure for the time being: the first loop to fail once the last
  // pause is over starts the next, with its notice; a loop that fails
  // within a pause waits it out, silently.
  void pauseAfter(const std::error_code& error) {
    Clock::time_point until;
    bool noticed = false;
    {
      const std::lock_guard<std::mutex> hold(shared_.retryLock);
      const Clock::time_point now = Clock::now();
      until = Clock::time_point(Clock::duration(shared_.pausedUntil.load(std::memory_order_relaxed)));
      if (now >= until) {
        const int delayMs = shared_.delayMs = nextAcceptDelayMs(shared_.delayMs);
        shared_.delayed.store(true, std::memory_order_relaxed);
        until = now + std::chrono::milliseconds(delayMs);
        shared_.pausedUntil.store(until.time_since_epoch().count(), std::memory_order_relaxed);
        // The notices take their place in the log in the order of their
        // delays, whichever loop writes them.
        noticed = queueNotice(std::string("http: Accept error: ")
                                  .append(failureText(error))
                                  .append("; retrying in ")
                                  .append(formatAcceptDelay(delayMs)));
      }
    }
    if (noticed && !noticesDue_) {
      noticesDue_ = true;
      loop_.atTurnEnd(work<&AcceptLoop::writeNotices>());
    }
    pauseUntil(until);
  }

  // Whether a pause that another loop started is still on: this loop then
  // waits for its end before it accepts again.
  bool pausedNow() {
    const Clock::rep until = shared_.pausedUntil.load(std::memory_order_relaxed);
    if (until == 0) return false;
    const Clock::time_point end{Clock::duration(until)};
    if (Clock::now() >= end) return false;
    pauseUntil(end);
    return true;
  }

  // News that repeats would wake the loop at every wait of the pause: the
  // listener is forgotten until its end.
  void pauseUntil(Clock::time_point until) {
    if (Poller::kListenerNewsRepeats && watching_) {
      loop_.forgetListener(listener_);
      watching_ = false;
    }
    retrying_ = true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    loop_.after(std::max(left, std::chrono::milliseconds(0)), work<&AcceptLoop::retry>());
  }

  // A connection taken after failures: the next failure's delay starts at
  // the first again.
  void startDelayOver() {
    const std::lock_guard<std::mutex> hold(shared_.retryLock);
    const Clock::time_point until{Clock::duration(shared_.pausedUntil.load(std::memory_order_relaxed))};
    if (Clock::now() < until) return;  // another loop's failure is newer
    shared_.delayMs = 0;
    shared_.delayed.store(false, std::memory_order_relaxed);
    shared_.pausedUntil.store(0, std::memory_order_relaxed);
  }

  // Accepting has failed for good. Every loop forgets the listener on its
  // own thread, and the last to do so closes it and stops the first loop,
  // whose end ends serving: no loop has the listener in its watch when it
  // closes, and no other socket can take its number while one does.
  void endServing(const std::error_code& error) {
    stopped_ = true;
    if (shared_.ended.exchange(true, std::memory_order_acq_rel)) return;
    shared_.failure = failureText(error);
    for (AcceptLoop* accepting : shared_.loops) accepting->loop_.post(accepting->end_);
  }

  void end() {
    stopped_ = true;
    if (watching_) loop_.forgetListener(listener_);
    watching_ = false;
    if (shared_.watching.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    closeListener(listener_);
    AcceptLoop& first = *shared_.loops.front();
    if (&first == this) stop();
    else first.loop_.post(first.stop_);
  }

  void stop() { loop_.stop(); }

  // A notice, stamped now, queued on standard error: false when there is
  // no room for it, and it is not written.
  static bool queueNotice(std::string_view message) {
    struct Notice final : LineStream::Owner {
      explicit Notice(std::string text) : line(std::move(text)), end(static_cast<std::uint32_t>(line.size())) {
        batch.lines = {line, {&end, 1}};
        batch.owner = this;
      }
      void written(LineStream::Batch&) override { delete this; }
      std::string line;
      std::uint32_t end;
      LineStream::Batch batch;
    };
    try {
      logStream().enqueue((new Notice(formatLogLine(std::time(nullptr), message)))->batch);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  // At the turn's end, where the loop may block: queued notices go out, and
  // the loop never waits for standard error in the middle of its work.
  // Where no loop may block, lines that the stream has no room for are
  // tried again later.
  void writeNotices() {
    noticesDue_ = false;
    logStream().retry(loop_);
    if (!loop_.watched() && logStream().busy() && !noticesDue_) {
      noticesDue_ = true;
      loop_.after(std::chrono::milliseconds(100), work<&AcceptLoop::writeNotices>());
    }
  }

  // "accept tcp [::]:10000: accept: ..." for a failure of the accept.
  std::string failureText(const std::error_code& error) const {
    return netErrorText("accept", localAddressText(listener_), acceptStepName(), error);
  }

  Accepting& shared_;
  const NativeSocket listener_;
  EventLoop& loop_;
  // Where accepted connections go in turn: this loop's own first.
  const std::vector<Connections*> connections_;
  std::size_t next_ = 0;
  const int batch_;         // connections taken at one piece of news
  bool watching_ = false;   // the listener is in this loop's watch
  bool retrying_ = false;   // news waits for the pause's end
  bool stopped_ = false;   // serving has ended: nothing more is accepted
  bool noticesDue_ = false;  // writeNotices() waits for the turn's end or a retry
  Posted acceptMore_;  // more than a batch waits: goes on after the loop's other work
  bool morePosted_ = false;
  Posted watch_;  // starts this loop's watch of the listener
  Posted end_;    // serving has ended: forget the listener
  Posted stop_;   // the first loop's: the listener is closed, serving ends
};

}  // namespace

std::string acceptConnections(NativeSocket listener, Loops& loops, std::vector<Connections*> connections,
                              bool optionsInherited, const std::string& listenAddress) {
  // These live as long as the process: the loops refer to them even when
  // the stop that ends this call comes from a thread that took a loop over.
  auto* const shared = new Accepting(listener, optionsInherited);
  // Every loop accepts for itself where the system wakes one watcher of the
  // listener per connection; elsewhere the first hands connections out.
  const bool everyLoop = Poller::kListenerShared && loops.size() > 1;
  if (everyLoop) {
    for (std::size_t i = 0; i < loops.size(); ++i) {
      shared->loops.push_back(
          new AcceptLoop(*shared, loops[i], {connections[i]}, Poller::kListenerNewsRepeats ? 1 : kAcceptBatch));
    }
  } else {
    shared->loops.push_back(new AcceptLoop(*shared, loops[0], std::move(connections), kAcceptBatch));
  }
  shared->watching.store(shared->loops.size(), std::memory_order_relaxed);
  // The first loop has not run yet: its watch is made here, and a refusal
  // ends serving before any connection is taken.
  if (const std::error_code refused = shared->loops.front()->watchNow()) {
    closeListener(listener);
    return netErrorText("listen", listenAddress, "", refused);
  }
  for (std::size_t i = 1; i < shared->loops.size(); ++i) shared->loops[i]->watchSoon();
  loops.runFirst();
  return shared->failure;
}

}  // namespace http_server
