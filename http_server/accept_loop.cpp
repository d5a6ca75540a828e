#include "http_server/accept_loop.hpp"

#include <chrono>
#include <string>
#include <system_error>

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
        optionsInherited_(optionsInherited) {}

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
    loop_.post(work<&AcceptLoop::acceptSome>());
  }

  std::string failure;

 private:
  template <void (AcceptLoop::*Member)()>
  Work work() {
    return {[](void* self, std::uintptr_t) { (static_cast<AcceptLoop*>(self)->*Member)(); }, this};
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
    if (!loops_[i].post(connections_[i]->serveWork(socket))) Socket dropped(socket);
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
        logLine(std::string("http: Accept error: ")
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
