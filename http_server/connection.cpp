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
  Connection(ConnectionSocket socket, LoopState& loop) : socket_(std::move(socket)), loop_(loop) {
    asio::error_code ec;
    socket_.non_blocking(true, ec);
  }
  ~Connection() {
    if (watched_) loop_.idle.remove(socketHandle());
  }

  // Serves as far as it can without waiting, and says what to wait for. The
  // answers built meanwhile have gone to the socket, or are kept to send.
  Wait serve();

  // Waits for `what`, then serves on, until the connection parks or ends.
  static LoopTask<void> waitAndServe(std::unique_ptr<Connection> self, Wait what);

  // Waits idle for the next request, holding nothing but this object: no
  // coroutine and no buffer. It waits in the loop's idle watch where the
  // socket can join it, and otherwise as one pending wait for readability,
  // dropped (which closes the connection) if the wait fails. Either way it
  // is served again once bytes come, and reads the socket before it
  // assumes anything, since news may be stale.
  static void park(std::unique_ptr<Connection> self);
  // What the idle watch says about this connection's socket.
  static void news(Connection& connection);

  LoopExecutor executor() { return socket_.get_executor(); }
  int socketHandle() { return static_cast<int>(socket_.native_handle()); }

 private:
  // Where the connection stands: reading a head, reading off a body,
  // answering, or ending.
  enum class Phase : std::uint8_t { Head, ReadOff, Answer, End };
  // What a read brought.
  enum class Fill : std::uint8_t { Data, Idle, Wait, End, Failed };

  BusyConnection& busy();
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

  ConnectionSocket socket_;
  LoopState& loop_;
  std::unique_ptr<BusyConnection> busy_;  // none while the connection is idle
  RequestReader::Rules rules_;            // how its next request is read
  Phase phase_ = Phase::Head;
  Ending ending_ = Ending::Close;
  bool drained_ = false;  // the last read emptied the socket's receive queue
  bool ended_ = false;    // the peer has ended its side
  bool watched_ = false;  // its socket is in the loop's idle watch
  bool parked_ = false;   // it waits idle in the watch, which holds it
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

// Nothing is buffered, sent or under way: the connection keeps only what its
// next request will be read by.
Wait Connection::idle() {
  if (busy_) {
    rules_ = busy_->reader.rules();
    busy_->in.shrink();
    if (busy_->unsent.capacity() > kAnswersLimit) std::string().swap(busy_->unsent);
    loop_.busy.give(std::move(busy_));
  }
  return Wait::Idle;
}

// The next request's head. Once it is parsed, its exchange runs it (the
// route, the handler or the router's own answer) and says how much of its
// body to read off.
Step Connection::readHead() {
  BusyConnection& b = busy();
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
  asio::error_code ec;
  socket_.shutdown(ConnectionSocket::shutdown_send, ec);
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
  asio::error_code ec;
  const std::size_t n = socket_.read_some(asio::buffer(space.data(), space.size()), ec);
  if (!ec) {
    in.commit(n);
    drained_ = n < space.size();  // a short read took all there was
    return Fill::Data;
  }
  if (ec == asio::error::eof) return Fill::End;
  if (ec != asio::error::would_block && ec != asio::error::try_again) return Fill::Failed;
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
  if (sent) unsent.assign(rest);
  loop_.answers.clear();
  return sent;
}

// Writes as much of `data` as the socket takes now, dropping it from the
// front; false when the socket failed.
bool Connection::writeNow(std::string_view& data) {
  while (!data.empty()) {
    asio::error_code ec;
    const std::size_t n = socket_.write_some(asio::buffer(data.data(), data.size()), ec);
    if (ec) return ec == asio::error::would_block || ec == asio::error::try_again;
    data.remove_prefix(n);
  }
  return true;
}

void serveOn(std::unique_ptr<Connection> connection);

void Connection::park(std::unique_ptr<Connection> self) {
  if (!self->watched_) self->watched_ = self->loop_.idle.add(self->socketHandle(), self.get());
  if (self->watched_) {
    self->parked_ = true;
    self.release();  // the watch reports news with this pointer
    return;
  }
  ConnectionSocket& socket = self->socket_;
  self->drained_ = false;
  socket.async_wait(ConnectionSocket::wait_read, [self = std::move(self)](const asio::error_code& ec) mutable {
    if (!ec) serveOn(std::move(self));
  });
}

void Connection::news(Connection& connection) {
  // Bytes may have come after the read that found the socket empty, while
  // the connection was busy: its next read must not take it for empty.
  connection.drained_ = false;
  if (!connection.parked_) return;
  connection.parked_ = false;
  serveOn(std::unique_ptr<Connection>(&connection));
}

// What comes after serve(): park, end, or wait in a coroutine of its own.
void carryOn(std::unique_ptr<Connection> connection, Wait what) {
  switch (what) {
    case Wait::Idle:
      Connection::park(std::move(connection));
      return;
    case Wait::Closed:
      return;  // dropping the connection closes it
    default: {
      const LoopExecutor executor = connection->executor();
      asio::co_spawn(executor, Connection::waitAndServe(std::move(connection), what), asio::detached);
    }
  }
}

// Serves a new or woken connection as far as it can, then carries on.
void serveOn(std::unique_ptr<Connection> connection) {
  const Wait next = connection->serve();
  carryOn(std::move(connection), next);
}

// The waits of a busy connection: a request partly read, answers the socket
// cannot take yet, a console line that standard output has not taken, the
// pause before a close. After each, serving goes on where it stopped.
LoopTask<void> Connection::waitAndServe(std::unique_ptr<Connection> self, Wait what) {
  for (;;) {
    switch (what) {
      case Wait::Readable: {
        auto [error] = co_await self->socket_.async_wait(ConnectionSocket::wait_read, nothrow);
        if (error) co_return;
        self->drained_ = false;
        break;
      }
      case Wait::Writable: {
        auto [error] = co_await self->socket_.async_wait(ConnectionSocket::wait_write, nothrow);
        if (error) co_return;
        break;
      }
      case Wait::Console:
        co_await consoleWritten(self->busy_->consoleLine, self->executor());
        self->busy_->consoleLine = 0;
        break;
      case Wait::Linger: {
        asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, LoopExecutor>
            timer(self->executor(), kLingerDelay);
        co_await timer.async_wait(nothrow);
        co_return;
      }
      case Wait::Idle:
      case Wait::Closed:
        carryOn(std::move(self), what);
        co_return;
    }
    what = self->serve();
  }
}

}  // namespace

void connectionNews(void* connection) { Connection::news(*static_cast<Connection*>(connection)); }

void serveConnection(ConnectionSocket socket, LoopState& loop) {
  const LoopExecutor executor = socket.get_executor();
  asio::dispatch(executor, [connection = std::make_unique<Connection>(std::move(socket), loop)]() mutable {
    serveOn(std::move(connection));
  });
}

}  // namespace http_server
