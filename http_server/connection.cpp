#include "http_server/connection.hpp"

#include <chrono>
#include <memory>
#include <new>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "http_server/body_decoder.hpp"
#include "http_server/buffer_pool.hpp"
#include "http_server/console.hpp"
#include "http_server/http_date.hpp"
#include "http_server/rejection.hpp"
#include "http_server/request_parser.hpp"
#include "http_server/response_writer.hpp"
#include "http_server/router.hpp"

namespace http_server {

namespace {

using asio::ip::tcp;
template <typename T>
using LoopTask = asio::awaitable<T, LoopExecutor>;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable_t<LoopExecutor>{});

// Unread bodies: a known size this large is not read at all; otherwise this
// much plus one byte is read off before the body counts as too large.
constexpr std::uint64_t kMaxDiscard = 256 * 1024;
// What an OPTIONS * request may carry before its connection is closed.
constexpr std::uint64_t kMaxOptionsBody = 4096;
// How long a closing connection waits after its half-close, so that the
// peer reads the answer before unread bytes of its own turn into a reset.
constexpr auto kLingerDelay = std::chrono::milliseconds(500);
constexpr std::size_t kReadSize = Buffer::kBlockSize;
// A reused header store keeps its capacity unless it grew past this.
constexpr std::size_t kKeptHeaderSlots = 64;

// Responses are built here and, in the common case, written at once without
// waiting; only a response the socket cannot take whole is copied out.
thread_local std::string responseScratch;
// Where an idle connection's next bytes land before it takes a buffer.
thread_local char idleScratch[Buffer::kBlockSize];
// The parsed headers of the request being routed. Nothing suspends between
// parsing and the handler's return, the only time they are looked at, so
// one store per thread serves every connection on it.
thread_local std::vector<Header> headerStore;

// Response writers, with their 2 KiB body buffers, live outside the request's
// coroutine frame and are reused from a per-thread list rather than allocated
// with every request.
class PooledWriter {
 public:
  explicit PooledWriter(const Request& request) : writer_(new (take()) ResponseWriter(request)) {}
  ~PooledWriter() {
    writer_->~ResponseWriter();
    if (cache().size() < kCachedWriters) cache().push_back(writer_);
    else ::operator delete(static_cast<void*>(writer_));
  }
  PooledWriter(const PooledWriter&) = delete;
  PooledWriter& operator=(const PooledWriter&) = delete;
  ResponseWriter& operator*() const { return *writer_; }
  ResponseWriter* operator->() const { return writer_; }

 private:
  static constexpr std::size_t kCachedWriters = 16;
  static std::vector<void*>& cache() {
    thread_local std::vector<void*> writers;
    return writers;
  }
  static void* take() {
    if (cache().empty()) return ::operator new(sizeof(ResponseWriter));
    void* memory = cache().back();
    cache().pop_back();
    return memory;
  }
  ResponseWriter* writer_;
};

enum class ReadStatus { Data, End, Failed };

class Connection {
 public:
  explicit Connection(ConnectionSocket socket) : socket_(std::move(socket)) {
    asio::error_code ec;
    socket_.non_blocking(true, ec);
  }

  enum class Idle { Ready, Wait, Closed };

  // Whether the next request can be read now: its first bytes are buffered,
  // or a read into the thread's scratch space brought some (only then is a
  // buffer taken, so an idle connection holds none). Wait: the socket is
  // empty; Closed: the peer ended the connection first, or it failed.
  Idle pollForRequest() {
    if (!in_.empty()) return Idle::Ready;
    if (drained_) return Idle::Wait;
    asio::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(idleScratch, sizeof idleScratch), ec);
    if (!ec) {
      in_.append({idleScratch, n});
      drained_ = n < sizeof idleScratch;  // a short read took all there was
      return Idle::Ready;
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) return Idle::Closed;
    drained_ = true;
    return Idle::Wait;
  }

  // Waits for readability, holding nothing but this object and the wait:
  // an idle connection has no coroutine. When bytes come, `wake` runs with the
  // connection; on a failed wait the connection is dropped, which closes it.
  // The event loop reports readiness as a change (edge-triggered) and a
  // wake-up may be stale, so after it the socket is read again before
  // anything is assumed.
  template <typename Wake>
  static void park(std::unique_ptr<Connection> self, Wake wake) {
    ConnectionSocket& socket = self->socket_;
    self->drained_ = false;
    socket.async_wait(ConnectionSocket::wait_read,
                      [self = std::move(self), wake](const asio::error_code& ec) mutable {
                        if (!ec) wake(std::move(self));
                      });
  }

  LoopExecutor executor() { return socket_.get_executor(); }

  // Reads, answers and finishes one request; false when the connection ends.
  LoopTask<bool> serveRequest();

 private:
  LoopTask<ReadStatus> readMore(std::size_t maxHeld);
  bool writeNow(std::string_view& data);
  LoopTask<bool> writeAll(std::string_view data);
  LoopTask<bool> writeSlowly(std::string pending);
  LoopTask<BodyDecoder::State> discard(BodyDecoder& body, std::size_t bodyStart, std::uint64_t budget);
  LoopTask<void> lingeringClose();
  LoopTask<void> consoleWritten(std::uint64_t line);
  LoopTask<bool> reject(Rejection r);

  ConnectionSocket socket_;
  Buffer in_;
  std::string location_;
  bool reused_ = false;
  bool afterPost_ = false;
  bool drained_ = false;  // the last read emptied the socket's receive queue
};

LoopTask<ReadStatus> Connection::readMore(std::size_t maxHeld) {
  std::span<char> space = in_.prepare(kReadSize, maxHeld);
  if (space.empty()) co_return ReadStatus::Failed;
  for (;;) {
    asio::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(space.data(), space.size()), ec);
    if (!ec) {
      in_.commit(n);
      drained_ = n < space.size();  // a short read took all there was
      co_return ReadStatus::Data;
    }
    if (ec == asio::error::eof) co_return ReadStatus::End;
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ReadStatus::Failed;
    drained_ = true;
    auto [waitError] = co_await socket_.async_wait(ConnectionSocket::wait_read, nothrow);
    if (waitError) co_return ReadStatus::Failed;
  }
}

// Writes as much of `data` as the socket takes now, dropping it from the
// front; false when the socket failed.
bool Connection::writeNow(std::string_view& data) {
  while (!data.empty()) {
    asio::error_code ec;
    std::size_t n = socket_.write_some(asio::buffer(data.data(), data.size()), ec);
    if (ec) return ec == asio::error::would_block || ec == asio::error::try_again;
    data.remove_prefix(n);
  }
  return true;
}

// The whole of `data`: at once when the socket takes it, which is the common
// case and costs no coroutine; otherwise a copy is written as the socket drains.
LoopTask<bool> Connection::writeAll(std::string_view data) {
  if (!writeNow(data)) co_return false;
  if (data.empty()) co_return true;
  co_return co_await writeSlowly(std::string(data));
}

LoopTask<bool> Connection::writeSlowly(std::string pending) {
  std::string_view data = pending;
  while (!data.empty()) {
    auto [waitError] = co_await socket_.async_wait(ConnectionSocket::wait_write, nothrow);
    if (waitError || !writeNow(data)) co_return false;
  }
  co_return true;
}

LoopTask<void> Connection::lingeringClose() {
  asio::error_code ec;
  socket_.shutdown(ConnectionSocket::shutdown_send, ec);
  asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, LoopExecutor>
      timer(socket_.get_executor(), kLingerDelay);
  co_await timer.async_wait(nothrow);
}

// Waits, without holding up the event loop, until standard output has taken
// console line `line`, which the console's own thread writes.
LoopTask<void> Connection::consoleWritten(std::uint64_t line) {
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

LoopTask<bool> Connection::reject(Rejection r) {
  std::string& out = responseScratch;
  out.assign(rejectionResponse(r));
  if (co_await writeAll(out) && rejectionLingers(r)) co_await lingeringClose();
  co_return false;
}

// Reads body bytes that follow `bodyStart` in the buffer and from the socket,
// dropping them, until the body ends, `budget` payload bytes were seen, or
// reading fails. Bytes past the body's end (the next request) are kept.
LoopTask<BodyDecoder::State> Connection::discard(BodyDecoder& body, std::size_t bodyStart,
                                                        std::uint64_t budget) {
  for (;;) {
    auto result = body.consume(in_.view().substr(bodyStart), budget);
    in_.erase(bodyStart, result.consumed);
    if (result.state != BodyDecoder::State::NeedMore || body.payload() >= budget) co_return result.state;
    if (co_await readMore(bodyStart + kReadSize) != ReadStatus::Data) co_return BodyDecoder::State::Malformed;
  }
}

LoopTask<bool> Connection::serveRequest() {
  // 1. The head. On a reused connection the next request must bring at
  // least 4 bytes before a cut-off counts as a broken request.
  if (reused_) {
    while (in_.size() < 4) {
      if (co_await readMore(kHeadLimit) != ReadStatus::Data) co_return false;
    }
  }
  if (afterPost_) in_.consume(leadingLineBreaks(in_.view().substr(0, 4)));

  HeadScanner scanner;
  HeadScanner::Result head = scanner.scan(in_.view());
  while (head.state == HeadScanner::State::NeedMore) {
    ReadStatus status = co_await readMore(kHeadLimit);
    if (status == ReadStatus::Failed) co_return false;
    if (status == ReadStatus::End) {
      Rejection cut = HeadScanner::cutOff(in_.view());
      if (cut == Rejection::None) co_return false;
      co_return co_await reject(cut);
    }
    head = scanner.scan(in_.view());
  }
  if (head.state == HeadScanner::State::Rejected) co_return co_await reject(head.rejection);

  // 2. Parse and check.
  Request req;
  Rejection rejection = parseHead(in_.bytes().first(head.headLength), req, headerStore);
  if (rejection != Rejection::None) co_return co_await reject(rejection);

  // 3-4. Expectations, then the router's choice.
  PooledWriter w(req);
  BodyDecoder body(req.framing, req.contentLength);
  const std::size_t headLength = head.headLength;
  const bool isPost = req.method == "POST";
  bool closing = req.ambiguousFraming || req.preface;
  bool linger = false;
  BodyDecoder::State bodyState = BodyDecoder::State::NeedMore;
  std::uint64_t consoleLine = 0;

  if (req.expect == Expectation::Failed) {
    w->setHeader("Connection", "close");
    w->writeHeader(417);
  } else {
    // The handler never reads the body, so no interim 100 is sent and a
    // client waiting for one must not have its body taken for a request.
    if (req.expect == Expectation::Continue) closing = true;
    Route route = http_server::route(req, location_);
    if (route.kind == Route::Kind::RunHandler) {
      route.handler(*w, req);
      consoleLine = takePendingConsoleLine();
    } else {
      writeRouteAnswer(route, *w, req);
      if (route.kind == Route::Kind::OptionsAsterisk && req.hasBody()) {
        bodyState = co_await discard(body, headLength, kMaxOptionsBody + 1);
        if (body.payload() > kMaxOptionsBody) {
          w->setHeader("Connection", "close");
          linger = true;
        }
      }
    }
  }

  // 5. Finish: the body left unread, then the head and body in one write.
  ResponseWriter::Plan plan = w->plan(closing);
  ResponseWriter::Discard fate = ResponseWriter::Discard::Done;
  if (plan.discardBody) {
    if (body.knownRemaining() >= static_cast<std::int64_t>(kMaxDiscard)) {
      fate = ResponseWriter::Discard::TooLarge;
    } else {
      bodyState = co_await discard(body, headLength, body.payload() + kMaxDiscard + 1);
      if (bodyState == BodyDecoder::State::Malformed) fate = ResponseWriter::Discard::Failed;
      else if (!body.done()) fate = ResponseWriter::Discard::TooLarge;
    }
  }
  // The answer leaves after its console line; a line still queued for a full
  // standard output holds back this answer alone.
  if (consoleLine != 0) co_await consoleWritten(consoleLine);
  std::string& out = responseScratch;
  out.clear();
  const bool close = w->finish(plan, fate, currentHttpDate(), out);
  if (close && !body.done()) body.consume(in_.view().substr(headLength), UINT64_MAX);
  in_.consume(headLength);
  std::string_view unsent = out;
  if (!writeNow(unsent)) co_return false;
  if (!unsent.empty() && !co_await writeSlowly(std::string(unsent))) co_return false;

  // 6. Keep the connection or end it. A body still on its way when the
  // connection ends is left unread behind a half-close, not answered by a reset.
  if (close) {
    if (linger || fate == ResponseWriter::Discard::TooLarge || !body.done()) co_await lingeringClose();
    co_return false;
  }
  reused_ = true;
  afterPost_ = isPost;
  in_.shrink();
  if (headerStore.capacity() > kKeptHeaderSlots) std::vector<Header>().swap(headerStore);
  if (location_.capacity() > 4096) std::string().swap(location_);
  co_return true;
}

}  // namespace

namespace {

// A connection's busy spell: its requests one after another while they keep
// coming, then the connection is parked until the peer sends again, and a new
// spell starts with the same Connection. Between spells it costs only the
// Connection and its pending wait.
LoopTask<void> serveWhileBusy(std::unique_ptr<Connection> connection) {
  for (;;) {
    switch (connection->pollForRequest()) {
      case Connection::Idle::Closed:
        co_return;
      case Connection::Idle::Wait:
        Connection::park(std::move(connection), [](std::unique_ptr<Connection> woken) {
          const LoopExecutor executor = woken->executor();
          asio::co_spawn(executor, serveWhileBusy(std::move(woken)), asio::detached);
        });
        co_return;
      case Connection::Idle::Ready:
        if (!co_await connection->serveRequest()) co_return;
        break;
    }
  }
}

}  // namespace

void serveConnection(ConnectionSocket socket) {
  const LoopExecutor executor = socket.get_executor();
  asio::co_spawn(executor, serveWhileBusy(std::make_unique<Connection>(std::move(socket))), asio::detached);
}

}  // namespace http_server
