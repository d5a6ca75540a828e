#include "http_server/accept_loop.hpp"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <system_error>

#include "http_server/console.hpp"
#include "http_server/line_stream.hpp"
#include "http_server/listener.hpp"
#include "http_server/logger.hpp"
#include "http_server/net_errors.hpp"
#include "http_server/socket_options.hpp"

namespace http_server {

namespace {

// Connections taken at one piece of news before the first loop's own
// connections get their turn.
constexpr int kAcceptBatch = 64;

class AcceptLoop final : public SocketWatcher {
 public:
  AcceptLoop(NativeSocket listener, Loops& loops, std::vector<Connections*> connections, bool optionsInherited)
      : listener_(listener),
        loops_(loops),
        loop_(loops[0]),
        connections_(std::move(connections)),
        optionsInherited_(optionsInherited),
        log_(loop_, logStream()) {
    acceptMore_.work = work<&AcceptLoop::acceptMore>();
  }

  void onSocket(SocketNews) override {
    if (!retrying_) acceptSome();
  }

  // Takes the connections that wait, a batch at a time; more than a batch
  // goes on after the loop's other work.
  void acceptSome() {
    for (int taken = 0; taken < kAcceptBatch; ++taken) {
      const Accepted accepted = loop_.accept(listener_);
      if (accepted.socket != kNoSocket) {
        delayMs_ = 0;
        handOut(accepted.socket);
        continue;
      }
      if (!accepted.error) return;  // none waits: the next news tells of the next
      if (!goOnAfter(accepted.error)) return;
    }
    if (!morePosted_) {
      morePosted_ = true;
      loop_.post(acceptMore_);
    }
  }

  std::string failure;

 private:
  template <void (AcceptLoop::*Member)()>
  Work work() {
    return {[](void* self, std::uintptr_t) { (static_cast<AcceptLoop*>(self)->*Member)(); }, this};
  }

  void acceptMore() {
    morePosted_ = false;
    if (!retrying_) acceptSome();
  }

  void retry() {
    retrying_ = false;
    acceptSome();
  }

  // The next loop in turn serves the connection: this one at once, another
  // once it takes the work. A connection that no loop can take is closed.
  void handOut(NativeSocket socket) {
    if (!optionsInherited_) applyConnectionOptions(socket);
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
        delayMs_ = nextAcceptDelayMs(delayMs_);
        log(std::string("http: Accept error: ")
                .append(failureText(error))
                .append("; retrying in ")
                .append(formatAcceptDelay(delayMs_)));
        retrying_ = true;
        loop_.after(std::chrono::milliseconds(delayMs_), work<&AcceptLoop::retry>());
        return false;
      case AcceptFailure::Fatal:
        break;
    }
    failure = failureText(error);
    // A duplicate of the listener elsewhere would keep it watched.
    loop_.forgetListener(listener_);
    closeListener(listener_);
    loop_.stop();
    return false;
  }

  // A log line goes out the way the loop's console lines do, at the turn's
  // end: the loop never waits for standard error.
  void log(std::string_view message) {
    const std::string line = formatLogLine(std::time(nullptr), message);
    const auto end = static_cast<std::uint32_t>(line.size());
    log_.add({line, {&end, 1}});
  }

  // "accept tcp [::]:10000: accept: ..." for a failure of the accept.
  std::string failureText(const std::error_code& error) const {
    return netErrorText("accept", localAddressText(listener_), acceptStepName(), error);
  }

  const NativeSocket listener_;
  Loops& loops_;
  EventLoop& loop_;
  const std::vector<Connections*> connections_;
  const bool optionsInherited_;
  std::size_t next_ = 0;
  bool retrying_ = false;  // news waits for the retry's delay
  int delayMs_ = 0;
  LoopConsole log_;
  Posted acceptMore_;        // more than a batch waits: goes on after the loop's other work
  bool morePosted_ = false;
};

}  // namespace

std::string acceptConnections(NativeSocket listener, Loops& loops, std::vector<Connections*> connections,
                              bool optionsInherited, const std::string& listenAddress) {
  // Lives as long as the process: the first loop refers to it even when the
  // stop that ends this call comes from a thread that took the loop over.
  auto* const accepting = new AcceptLoop(listener, loops, std::move(connections), optionsInherited);
  if (const std::error_code refused = loops[0].watchListener(listener, *accepting)) {
    closeListener(listener);
    return netErrorText("listen", listenAddress, "", refused);
  }
  loops.runFirst();
  return accepting->failure;
}

}  // namespace http_server
