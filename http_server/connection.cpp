#include "http_server/connection.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "http_server/buffer_pool.hpp"
#include "http_server/console_stream.hpp"
#include "http_server/console_wait.hpp"
#include "http_server/exchange.hpp"
#include "http_server/http_date.hpp"
#include "http_server/loop_state.hpp"
#include "http_server/request_reader.hpp"

namespace http_server {

namespace {

template <typename T>
using LoopTask = asio::awaitable<T, LoopExecutor>;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable_t<LoopExecutor>{});

// How long a closing connection waits after its half-close, so that the
// peer reads the answer before unread bytes of its own turn into a reset.
constexpr auto kLingerDelay = std::chrono::milliseconds(500);
// Answers to pipelined requests go out together, about this much at a time.
constexpr std::size_t kAnswersLimit = 64 * 1024;
constexpr std::size_t kReadSize = Buffer::kBlockSize;
// The loop's header store keeps its capacity unless a request grew it past this.
constexpr std::size_t kKeptHeaderSlots = 64;

// What serving must wait for before it can go on.
enum class Wait {
  Readable,  // more bytes of a request that is partly here
  Writable,  // room for answers the socket did not take
  Console,   // standard output, for the console line the answer follows
  Linger,    // the pause between the half-close and the close
  Idle,      // the next request, with nothing held: the connection parks
  Closed,    // nothing: the connection is over
};

// A step of serving either moves on (empty) or says what it must wait for.
using Step = std::optional<Wait>;
constexpr Step kMovedOn = std::nullopt;

class Connection {
 public:
  Connection(AcceptedSocket socket, LoopState& loop) : socket_(std::move(socket)), loop_(loop) {}
  ~Connection() {
#if defined(__linux__)
    if (watched_) loop_.watch.remove(socket_.handle());
#endif
    // A connection that ends while busy (most do, between an answer and a
    // close) gives its busy state back as an idle one does: the next
    // connection then takes it, with its buffer, strings and remembered
    // answer, instead of allocating all of them again.
    if (busy_) giveBackBusy();
  }

  // Serves as far as it can without waiting, and says what to wait for. The
  // answers built meanwhile have gone to the socket, or are kept to send.
  Wait serve();

  // Waits for a console line or the linger, then serves on, until the
  // connection parks or ends.
  static LoopTask<void> waitAndServe(std::unique_ptr<Connection> self, Wait what, LoopState::Hold hold);

  // Waits for its socket (`what`: readable, writable, or idle, which is
  // readable with nothing held), holding nothing but this object: no
  // coroutine. On Linux it waits in the loop's socket watch, elsewhere as
  // one pending wait; if the wait cannot be made or fails, the connection
  // is dropped, which closes it. Either way it is served again on news, and
  // reads the socket before it assumes anything, since news may be stale.
  static void park(std::unique_ptr<Connection> self, Wait what);
#if defined(__linux__)
  // What the socket watch says about this connection's socket.
  static void news(Connection& connection, bool ended);
#endif

  LoopExecutor executor() { return loop_.context.get_executor(); }
  LoopState& loop() { return loop_; }

 private:
  // Where the connection stands: reading a head, reading off a body,
  // answering, or ending.
  enum class Phase : std::uint8_t { Head, ReadOff, Answer, End };
  // What a read brought.
  enum class Fill : std::uint8_t { Data, Idle, Wait, End, Failed };

  BusyConnection& busy();
  void giveBackBusy();
  Wait idle();
  Step readHead();
  Step readOff();
  Step answer();
  Step end();
  Step endWith(Ending ending);
  Step moreBytes(std::size_t maxHeld);
  Fill fill(std::size_t maxHeld);
  bool send();
  bool writeNow(std::string_view& data);

  LoopSocket socket_;
  LoopState& loop_;
  std::unique_ptr<BusyConnection> busy_;  // none while the connection is idle
  RequestReader::Rules rules_;            // how its next request is read
  Phase phase_ = Phase::Head;
  Ending ending_ = Ending::Close;
  bool drained_ = false;  // the last read emptied the socket's receive queue
  bool ended_ = false;    // the peer has ended its side
  // News reported the peer's end, which is still to be read (only the
  // socket watch reports it; an Asio wait looks at the socket itself).
  bool endNoted_ = false;
#if defined(__linux__)
  bool watched_ = false;         // its socket is in the loop's socket watch
  bool watchingWrites_ = false;  // and the watch reports room to write
  bool parked_ = false;          // it waits in the watch, which holds it
#endif
};

// The life of a connection, as steps that never wait: read a request's head,
// read off what is left of its body, answer it, then the next request, or
// the end.
Wait Connection::serve() {
  for (;;) {
    Step step;
    switch (phase_) {
      case Phase::Head: step = readHead(); break;
      case Phase::ReadOff: step = readOff(); break;
      case Phase::Answer: step = answer(); break;
      case Phase::End: step = end(); break;
    }
    if (step) return *step == Wait::Idle ? idle() : *step;
  }
}

// What a busy connection holds, taken from the loop when it has bytes to read.
BusyConnection& Connection::busy() {
  if (!busy_) {
    busy_ = loop_.busy.take(loop_.readBlocks);
    busy_->reader.restart(rules_);
  }
  return *busy_;
}

// The busy state goes back to the loop, emptied of whatever it still held,
// and the connection keeps only what its next request will be read by.
void Connection::giveBackBusy() {
  BusyConnection& b = *busy_;
  rules_ = b.reader.rules();
  b.in.consume(b.in.size());
  b.exchange.reset();
  if (b.unsent.capacity() > kAnswersLimit) std::string().swap(b.unsent);
  else b.unsent.clear();
  loop_.busy.give(std::move(busy_));
}

// Nothing is buffered, sent or under way.
Wait Connection::idle() {
  if (busy_) giveBackBusy();
  return Wait::Idle;
}

// The next request's head. Once it is parsed, its exchange runs it (the
// route, the handler or the router's own answer) and says how much of its
// body to read off.
Step Connection::readHead() {
  BusyConnection& b = busy();
  // No byte of a request yet, as after every answer and every wake-up:
  // there is nothing to read a head from.
  if (b.in.empty() && !ended_) return moreBytes(kHeadLimit);
  Request request;
  const RequestReader::Result head = b.reader.read(b.in.bytes(), ended_, request, loop_.headers);
  switch (head.state) {
    case RequestReader::State::NeedMore:
      return moreBytes(kHeadLimit);
    case RequestReader::State::Ended:
      return endWith(Ending::Close);
    case RequestReader::State::Rejected:
      loop_.answers.append(rejectionResponse(head.rejection));
      return endWith(rejectionLingers(head.rejection) ? Ending::Linger : Ending::Close);
    case RequestReader::State::Parsed:
      break;
  }
  b.in.consume(head.skip);
  b.exchange.emplace(request, b.response);
  b.headLength = head.headLength;
  b.budget = b.exchange->run(request);
  b.consoleLine = takePendingConsoleLine();
  b.readFailed = false;
  phase_ = Phase::ReadOff;
  return kMovedOn;
}

// Reads off the body behind the head, dropping it, until it ends or the
// budget is spent; the bytes after it (the next request) stay.
Step Connection::readOff() {
  BusyConnection& r = *busy_;
  BodyDecoder& body = r.exchange->body();
  while (r.budget != 0) {
    const BodyDecoder::Result result = body.consume(r.in.view().substr(r.headLength), r.budget);
    r.in.erase(r.headLength, result.consumed);
    if (result.state != BodyDecoder::State::NeedMore || body.payload() >= r.budget) break;
    if (ended_) {
      r.readFailed = true;
      break;
    }
    const Step waiting = moreBytes(r.headLength + kReadSize);
    if (waiting == Wait::Closed) {
      r.readFailed = true;
      break;
    }
    if (waiting) return waiting;
  }
  phase_ = Phase::Answer;
  return kMovedOn;
}

// The answer, once its console line is out: built after the answers before
// it, to be sent with them.
Step Connection::answer() {
  BusyConnection& r = *busy_;
  if (r.consoleLine != 0) {
    if (!send()) return Wait::Closed;
    return r.unsent.empty() ? Wait::Console : Wait::Writable;
  }
  const Ending ending = r.exchange->finish(r.readFailed, r.in.view().substr(r.headLength), currentHttpDate(), loop_.answers);
  r.exchange.reset();
  r.in.consume(r.headLength);
  if (ending != Ending::KeepOpen) return endWith(ending);

  r.reader.next();
  r.in.shrink();
  if (loop_.headers.capacity() > kKeptHeaderSlots) std::vector<Header>().swap(loop_.headers);
  phase_ = Phase::Head;
  if (loop_.answers.size() >= kAnswersLimit) {
    if (!send()) return Wait::Closed;
    if (!r.unsent.empty()) return Wait::Writable;
  }
  return kMovedOn;
}

Step Connection::endWith(Ending ending) {
  ending_ = ending;
  phase_ = Phase::End;
  return kMovedOn;
}

// Sends what is left to send, then closes: at once, or after a half-close
// and a pause when request bytes may still be coming.
Step Connection::end() {
  if (!send()) return Wait::Closed;
  if (!busy_->unsent.empty()) return Wait::Writable;
  if (ending_ != Ending::Linger) return Wait::Closed;
  socket_.shutdownSend();
  return Wait::Linger;
}

// More bytes for the request being read. The answers built so far go out
// first: nothing complete is left to answer, and no answer may wait for
// bytes its client has not sent.
Step Connection::moreBytes(std::size_t maxHeld) {
  if (!send()) return Wait::Closed;
  if (!busy_->unsent.empty()) return Wait::Writable;
  switch (fill(maxHeld)) {
    case Fill::Data:
      return kMovedOn;
    case Fill::End:
      ended_ = true;
      return kMovedOn;
    case Fill::Idle:
      return Wait::Idle;
    case Fill::Wait:
      return Wait::Readable;
    case Fill::Failed:
      break;
  }
  return Wait::Closed;
}

// Reads what the socket has now. Idle: nothing came, and nothing of a
// request is here. Wait: part of a request is here and the rest has not come
// yet.
Connection::Fill Connection::fill(std::size_t maxHeld) {
  Buffer& in = busy_->in;
  if (drained_) return in.empty() ? Fill::Idle : Fill::Wait;
  const std::span<char> space = in.prepare(kReadSize, maxHeld);
  if (space.empty()) return Fill::Failed;
  const LoopSocket::Result got = socket_.read(space.data(), space.size());
  switch (got.io) {
    case LoopSocket::Io::Moved:
      in.commit(got.bytes);
      // A short read took all there was, unless the peer's end is behind
      // it: that news will not come again, so reads go on until they meet it.
      drained_ = got.bytes < space.size() && !endNoted_;
      return Fill::Data;
    case LoopSocket::Io::Ended:
      return Fill::End;
    case LoopSocket::Io::Failed:
      return Fill::Failed;
    case LoopSocket::Io::Blocked:
      break;
  }
  drained_ = true;
  return in.empty() ? Fill::Idle : Fill::Wait;
}

// Sends the answers built so far, after any the socket did not take before:
// what it does not take now is kept. False when the connection failed.
bool Connection::send() {
  std::string& unsent = busy_->unsent;
  if (!unsent.empty()) {
    unsent.append(loop_.answers);
    loop_.answers.clear();
    std::string_view rest = unsent;
    if (!writeNow(rest)) return false;
    unsent.erase(0, unsent.size() - rest.size());
    return true;
  }
  if (loop_.answers.empty()) return true;
  std::string_view rest = loop_.answers;
  const bool sent = writeNow(rest);
  // Nearly always the socket took everything, and there is nothing to keep:
  // even an empty assignment would go through the string's general
  // replacement code.
  if (sent && !rest.empty()) unsent.assign(rest);
  loop_.answers.clear();
  return sent;
}

// Writes as much of `data` as the socket takes now, dropping it from the
// front; false when the socket failed.
bool Connection::writeNow(std::string_view& data) {
  while (!data.empty()) {
    const LoopSocket::Result put = socket_.write(data.data(), data.size());
    if (put.io != LoopSocket::Io::Moved) return put.io == LoopSocket::Io::Blocked;
    data.remove_prefix(put.bytes);
  }
  return true;
}

void serveOn(std::unique_ptr<Connection> connection);

#if defined(__linux__)

void Connection::park(std::unique_ptr<Connection> self, Wait what) {
  Connection& c = *self;
  if (!c.watched_) {
    if (!c.loop_.watch.add(c.socket_.handle(), &c)) return;
    c.watched_ = true;
  }
  if (what == Wait::Writable && !c.watchingWrites_) {
    if (!c.loop_.watch.addWrites(c.socket_.handle(), &c)) return;
    c.watchingWrites_ = true;
  }
  c.parked_ = true;
  self.release();  // the watch reports news with this pointer
}

void Connection::news(Connection& connection, bool ended) {
  // Bytes may have come after the read that found the socket empty, while
  // the connection was busy: its next read must not take it for empty.
  connection.drained_ = false;
  connection.endNoted_ |= ended;
  if (!connection.parked_) return;
  connection.parked_ = false;
  serveOn(std::unique_ptr<Connection>(&connection));
}

#else

void Connection::park(std::unique_ptr<Connection> self, Wait what) {
  AcceptedSocket& socket = self->socket_.asio();
  const auto wait = what == Wait::Writable ? AcceptedSocket::wait_write : AcceptedSocket::wait_read;
  socket.async_wait(wait, [self = std::move(self)](const asio::error_code& ec) mutable {
    if (ec) return;
    self->drained_ = false;
    serveOn(std::move(self));
  });
}

#endif

// What comes after serve(): park, end, or wait in a coroutine of its own.
void carryOn(std::unique_ptr<Connection> connection, Wait what) {
  switch (what) {
    case Wait::Readable:
    case Wait::Writable:
    case Wait::Idle:
      Connection::park(std::move(connection), what);
      return;
    case Wait::Closed:
      return;  // dropping the connection closes it
    case Wait::Console:
    case Wait::Linger: {
      const LoopExecutor executor = connection->executor();
      LoopState::Hold hold = connection->loop().hold();
      asio::co_spawn(executor, Connection::waitAndServe(std::move(connection), what, std::move(hold)),
                     asio::detached);
    }
  }
}

// Serves a new or woken connection as far as it can, then carries on.
void serveOn(std::unique_ptr<Connection> connection) {
  const Wait next = connection->serve();
  carryOn(std::move(connection), next);
}

// The waits that are not for the socket: a console line that standard
// output has not taken (the answer behind it goes on after it), and the
// pause before a close. The loop is held meanwhile: its watch must not
// sleep while the wait's wake-up is due on the loop.
LoopTask<void> Connection::waitAndServe(std::unique_ptr<Connection> self, Wait what, LoopState::Hold) {
  while (what == Wait::Console) {
    co_await consoleWritten(self->busy_->consoleLine, self->executor());
    self->busy_->consoleLine = 0;
    what = self->serve();
  }
  if (what == Wait::Linger) {
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, LoopExecutor>
        timer(self->executor(), kLingerDelay);
    co_await timer.async_wait(nothrow);
    co_return;
  }
  carryOn(std::move(self), what);
}

}  // namespace

#if defined(__linux__)
void connectionNews(void* connection, bool ended) { Connection::news(*static_cast<Connection*>(connection), ended); }
#endif

void serveConnection(AcceptedSocket socket, LoopState& loop) {
  asio::dispatch(loop.context, [connection = std::make_unique<Connection>(std::move(socket), loop)]() mutable {
#if defined(__linux__)
    // A new connection's request is seldom there yet when it is accepted
    // (the client sends it after the handshake), and a read that finds
    // nothing is a system call for nothing. It joins the watch at once, as
    // its first wait would have it do anyway, and the watch reports a
    // request that is already there straight away.
    carryOn(std::move(connection), Wait::Idle);
#else
    serveOn(std::move(connection));
#endif
  });
}

}  // namespace http_server
