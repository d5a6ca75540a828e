#include "http_server/connection.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "http_server/buffer_pool.hpp"
#include "http_server/console_stream.hpp"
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

enum class ReadStatus {
  Data,    // bytes came
  Idle,    // nothing is buffered and the socket has nothing now
  End,     // the peer ended its side
  Failed,  // the connection failed
};

// After a request: serve the next, wait for one parked, or close.
enum class Next { Request, Park, Close };

class Connection {
 public:
  Connection(ConnectionSocket socket, LoopState& loop) : socket_(std::move(socket)), loop_(loop), in_(loop.readBlocks) {
    asio::error_code ec;
    socket_.non_blocking(true, ec);
  }

  LoopExecutor executor() { return socket_.get_executor(); }

  // Reads, answers and finishes one request, or finds that none is coming.
  LoopTask<Next> serveRequest();

  // Waits for readability, holding nothing but this object and the wait:
  // an idle connection has no coroutine and no buffer. When bytes come,
  // `wake` runs with the connection; on a failed wait the connection is
  // dropped, which closes it. The event loop reports readiness as a change
  // (edge-triggered) and a wake-up may be stale, so the socket is read again
  // before anything is assumed.
  template <typename Wake>
  static void park(std::unique_ptr<Connection> self, Wake wake) {
    ConnectionSocket& socket = self->socket_;
    self->drained_ = false;
    socket.async_wait(ConnectionSocket::wait_read, [self = std::move(self), wake](const asio::error_code& ec) mutable {
      if (!ec) wake(std::move(self));
    });
  }

 private:
  LoopTask<ReadStatus> readMore(std::size_t maxHeld);
  LoopTask<bool> readOff(BodyDecoder& body, std::size_t bodyStart, std::uint64_t budget);
  LoopTask<bool> flush();
  LoopTask<bool> writeSlowly(std::string pending);
  bool writeNow(std::string_view& data);
  LoopTask<void> consoleWritten(std::uint64_t line);
  LoopTask<Next> end(Ending ending);
  LoopTask<Next> reject(Rejection rejection);

  ConnectionSocket socket_;
  LoopState& loop_;
  Buffer in_;
  RequestReader reader_;
  bool drained_ = false;  // the last read emptied the socket's receive queue
};

// A request: its head, the exchange that answers it, the body read off, the
// answer after its console line; then the next request, or the end.
LoopTask<Next> Connection::serveRequest() {
  Request request;
  RequestReader::Result head = reader_.read(in_.bytes(), false, request, loop_.headers);
  while (head.state == RequestReader::State::NeedMore) {
    const ReadStatus status = co_await readMore(kHeadLimit);
    if (status == ReadStatus::Idle) co_return Next::Park;
    if (status == ReadStatus::Failed) co_return Next::Close;
    head = reader_.read(in_.bytes(), status == ReadStatus::End, request, loop_.headers);
  }
  if (head.state == RequestReader::State::Ended) co_return co_await end(Ending::Close);
  if (head.state == RequestReader::State::Rejected) co_return co_await reject(head.rejection);
  in_.consume(head.skip);

  std::unique_ptr<Response> response = loop_.responses.take();
  Exchange exchange(request, *response);
  const std::uint64_t budget = exchange.run(request);
  const std::uint64_t consoleLine = takePendingConsoleLine();
  const bool readFailed = budget != 0 && !co_await readOff(exchange.body(), head.headLength, budget);
  if (consoleLine != 0) co_await consoleWritten(consoleLine);
  const Ending ending =
      exchange.finish(readFailed, in_.view().substr(head.headLength), currentHttpDate(), loop_.answers);
  loop_.responses.give(std::move(response));
  in_.consume(head.headLength);
  if (ending != Ending::KeepOpen) co_return co_await end(ending);

  reader_.next();
  in_.shrink();
  if (loop_.headers.capacity() > kKeptHeaderSlots) std::vector<Header>().swap(loop_.headers);
  if (loop_.answers.size() >= kAnswersLimit && !co_await flush()) co_return Next::Close;
  co_return Next::Request;
}

// Brings more bytes of the request being read. The answers built so far go
// out first: nothing complete is left to answer, and no answer may wait for
// bytes its client has not sent. With nothing buffered, the socket is read
// into the loop's scratch block and Idle says it had nothing (the connection
// then waits parked); a request partly here waits for the rest right here.
LoopTask<ReadStatus> Connection::readMore(std::size_t maxHeld) {
  if (!co_await flush()) co_return ReadStatus::Failed;
  asio::error_code ec;
  if (in_.empty()) {
    if (drained_) co_return ReadStatus::Idle;
    const std::size_t n = socket_.read_some(asio::buffer(loop_.firstRead.bytes), ec);
    if (!ec) {
      in_.append({loop_.firstRead.bytes, n});
      drained_ = n < sizeof loop_.firstRead.bytes;  // a short read took all there was
      co_return ReadStatus::Data;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) co_return ReadStatus::Idle;
    co_return ec == asio::error::eof ? ReadStatus::End : ReadStatus::Failed;
  }
  const std::span<char> space = in_.prepare(kReadSize, maxHeld);
  if (space.empty()) co_return ReadStatus::Failed;
  for (;;) {
    const std::size_t n = socket_.read_some(asio::buffer(space.data(), space.size()), ec);
    if (!ec) {
      in_.commit(n);
      drained_ = n < space.size();
      co_return ReadStatus::Data;
    }
    if (ec == asio::error::eof) co_return ReadStatus::End;
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ReadStatus::Failed;
    drained_ = true;
    auto [waitError] = co_await socket_.async_wait(ConnectionSocket::wait_read, nothrow);
    if (waitError) co_return ReadStatus::Failed;
  }
}

// Reads the body that starts `bodyStart` bytes into the buffer, dropping it,
// until it ends or `budget` payload bytes were seen; false when reading
// failed first. Bytes past the body's end (the next request) are kept.
LoopTask<bool> Connection::readOff(BodyDecoder& body, std::size_t bodyStart, std::uint64_t budget) {
  for (;;) {
    const BodyDecoder::Result result = body.consume(in_.view().substr(bodyStart), budget);
    in_.erase(bodyStart, result.consumed);
    if (result.state != BodyDecoder::State::NeedMore || body.payload() >= budget) co_return true;
    if (co_await readMore(bodyStart + kReadSize) != ReadStatus::Data) co_return false;
  }
}

// Sends the answers built so far: at once when the socket takes them all,
// the common case; otherwise what is left is copied out of the loop's
// scratch and written as the socket drains. False when the connection failed.
LoopTask<bool> Connection::flush() {
  if (loop_.answers.empty()) co_return true;
  std::string_view unsent = loop_.answers;
  const bool sent = writeNow(unsent);
  std::string rest = sent ? std::string(unsent) : std::string();
  loop_.answers.clear();
  if (!sent) co_return false;
  if (rest.empty()) co_return true;
  co_return co_await writeSlowly(std::move(rest));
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

LoopTask<bool> Connection::writeSlowly(std::string pending) {
  std::string_view data = pending;
  while (!data.empty()) {
    auto [waitError] = co_await socket_.async_wait(ConnectionSocket::wait_write, nothrow);
    if (waitError || !writeNow(data)) co_return false;
  }
  co_return true;
}

// Waits until standard output has taken console line `line`, which the
// console's own thread writes, without holding up the event loop. Answers
// built before it go out first.
LoopTask<void> Connection::consoleWritten(std::uint64_t line) {
  if (!co_await flush()) co_return;  // the answer will fail to go out too
  co_await asio::async_initiate<const asio::use_awaitable_t<LoopExecutor>, void()>(
      [line, executor = executor()](auto handler) {
        struct Wake final : ConsoleWaiter {
          Wake(decltype(handler)&& h, LoopExecutor e) : resume(std::move(h)), loop(e) {}
          void wake() override { asio::post(loop, std::move(resume)); }
          decltype(handler) resume;
          LoopExecutor loop;
        };
        consoleStream().whenWritten(line, std::make_unique<Wake>(std::move(handler), executor));
      },
      asio::use_awaitable_t<LoopExecutor>{});
}

// Sends what is left to send, then closes: at once, or after a half-close
// and a pause when request bytes may still be coming.
LoopTask<Next> Connection::end(Ending ending) {
  if (co_await flush() && ending == Ending::Linger) {
    asio::error_code ec;
    socket_.shutdown(ConnectionSocket::shutdown_send, ec);
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, LoopExecutor>
        timer(socket_.get_executor(), kLingerDelay);
    co_await timer.async_wait(nothrow);
  }
  co_return Next::Close;
}

LoopTask<Next> Connection::reject(Rejection rejection) {
  loop_.answers.append(rejectionResponse(rejection));
  co_return co_await end(rejectionLingers(rejection) ? Ending::Linger : Ending::Close);
}

// A connection's busy spell: its requests one after another while they keep
// coming, then the connection is parked until the peer sends again, and a new
// spell starts with the same Connection. Between spells it costs only the
// Connection and its pending wait.
LoopTask<void> serveWhileBusy(std::unique_ptr<Connection> connection) {
  for (;;) {
    switch (co_await connection->serveRequest()) {
      case Next::Request:
        continue;
      case Next::Close:
        co_return;
      case Next::Park:
        Connection::park(std::move(connection), [](std::unique_ptr<Connection> woken) {
          const LoopExecutor executor = woken->executor();
          asio::co_spawn(executor, serveWhileBusy(std::move(woken)), asio::detached);
        });
        co_return;
    }
  }
}

}  // namespace

void serveConnection(ConnectionSocket socket, LoopState& loop) {
  const LoopExecutor executor = socket.get_executor();
  asio::co_spawn(executor, serveWhileBusy(std::make_unique<Connection>(std::move(socket), loop)), asio::detached);
}

}  // namespace http_server
