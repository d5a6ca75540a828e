// The life of one connection, as steps that never wait: read a request's
// head, hand it to an exchange, read off what is left of its body, answer,
// then the next request or the end. When a step cannot go on, the connection
// parks on its loop for one thing: its socket (bytes, or room for its
// answers), its console lines, or the pause before its close. It owns its
// socket; nothing but the loop's watch, a wait for console lines or a
// deadline refers to it, each for as long as it parks there. A request
// behind an answer whose console line the stream has not taken is not read
// until it has.
#include "http_server/connection.hpp"

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_server/exchange.hpp"
#include "http_server/http_date.hpp"
#include "http_server/request_reader.hpp"
#include "http_server/response.hpp"

namespace http_server {

/// What a connection holds while it is busy, from the first bytes of a
/// request until it waits idle again: its read buffer, the request being
/// read, the exchange answering it, and answers not sent yet. Recycled on
/// the loop, so that an idle connection holds none of it.
struct BusyConnection {
  explicit BusyConnection(Recycler<ReadBlock>& blocks) : in(blocks) {}

  Buffer in;
  RequestReader reader;
  Response response;
  std::optional<Exchange> exchange;  // from the parsed head to the finished answer
  std::size_t headLength = 0;        // the head's bytes at the front of the buffer
  std::uint64_t budget = 0;          // payload bytes of its body to read off at most
  std::uint64_t lineTicket = 0;      // the console lines that its answer follows, 0 for none
  bool readFailed = false;           // the body could not be read off
  std::string out;                   // answers built and not sent yet
  // Where in `out` each answer behind console lines begins, with the ticket
  // of those lines, in order: what comes before the first whose lines are
  // not out yet may go.
  std::vector<std::pair<std::size_t, std::uint64_t>> held;
  std::uint64_t waitingFor = 0;      // the ticket a console wait is for
};

namespace {

// How long a closing connection waits after its half-close, so that the
// peer reads the answer before unread bytes of its own turn into a reset.
constexpr auto kLingerDelay = std::chrono::milliseconds(500);
// Answers to pipelined requests go out together, about this much at a time;
// while this much waits for a client that does not read, the connection
// reads and answers no more of its requests.
constexpr std::size_t kAnswersLimit = 64 * 1024;
constexpr std::size_t kReadSize = Buffer::kBlockSize;
// A read goes into the room the buffer has, once there is this much of it:
// asking for a whole block would grow a block that holds a few bytes.
constexpr std::size_t kReadRoom = Buffer::kBlockSize / 2;
// The loop's header store keeps its capacity unless a request grew it past this.
constexpr std::size_t kKeptHeaderSlots = 64;
// Room that a waiting connection's strings may have beyond their bytes:
// an answers' string with more is copied down to its answers, and a kept
// state that goes back to the loop lets go of strings larger than this.
constexpr std::size_t kKeptRoom = 1024;
// Emptied entries of what waiting connections keep, kept for the next.
constexpr std::size_t kKeptSpares = 16;
constexpr std::size_t kSendFailed = ~std::size_t{0};

// What serving must wait for before it can go on.
enum class Wait : std::uint8_t {
  Readable,  // more bytes of a request that is partly here
  Writable,  // room for answers the socket did not take
  Console,   // the console lines that the answers follow
  Linger,    // the pause between the half-close and the close
  Idle,      // the next request, with nothing held
  Closed,    // nothing: the connection is over
};

// A step of serving either moves on (empty) or says what it must wait for.
using Step = std::optional<Wait>;
constexpr Step kMovedOn = std::nullopt;

}  // namespace

class Connection final : public SocketWatcher {
 public:
  Connection(NativeSocket socket, Connections& shared) : socket_(socket), shared_(shared) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A new connection's request is seldom there yet when it is accepted
  // (the client sends it after the handshake), and a read that finds
  // nothing is a system call for nothing: it waits at once, and the news
  // of a request that is there already comes straight away.
  void start() { park(Wait::Idle); }

  void onSocket(SocketNews news) override;

 private:
  // Where the connection stands: reading a head, reading off a body,
  // answering, or ending.
  enum class Phase : std::uint8_t { Head, ReadOff, Answer, End };
  // What a read brought: bytes, nothing with nothing of a request here,
  // nothing yet of the rest of one, the peer's end, or a failure.
  enum class Fill : std::uint8_t { Data, Idle, Partial, End, Failed };
  // What the connection is parked on, if anything.
  enum class Parked : std::uint8_t { No, Socket, Console, Linger };

  void serve();
  void park(Wait what);
  BusyConnection& busy();
  void giveBackBusy();
  void keepOnlyBytes();
  Step readHead();
  Step readOff();
  Step answer();
  Step end();
  Step endWith(Ending ending);
  Step moreBytes(std::size_t maxHeld);
  Step sendAnswers();
  Fill fill(std::size_t maxHeld);
  std::size_t send(std::size_t size);

  Socket socket_;
  Connections& shared_;
  std::unique_ptr<BusyConnection> busy_;  // none while the connection is idle
  RequestReader::Rules rules_;            // how its next request is read
  Phase phase_ = Phase::Head;
  Ending ending_ = Ending::Close;
  Parked parked_ = Parked::No;
  bool drained_ : 1 = false;   // the last read emptied the socket's receive queue
  bool ended_ : 1 = false;     // the peer has ended its side, and that end was read
  bool endNoted_ : 1 = false;  // news said the peer ended its side; the end is still to be read
  bool failed_ : 1 = false;    // news said the connection is broken
  bool keptByLoop_ : 1 = false;  // the loop keeps its bytes (Connections::Kept)
};

Connection::~Connection() {
  if (keptByLoop_) shared_.letGo(shared_.kept_.find(this));
  shared_.loop_.forget(socket_);
  // A connection that ends while busy (most do, between an answer and a
  // close) gives its busy state back as an idle one does: the next
  // connection then takes it, with its buffer, strings and remembered
  // answer, instead of allocating all of them again.
  if (busy_) giveBackBusy();
}

void Connection::onSocket(SocketNews news) {
  // Bytes may have come after the read that found the socket empty, while
  // the connection was busy: its next read must not take it for empty.
  drained_ = false;
  endNoted_ = endNoted_ || news.ended;
  failed_ = failed_ || news.failed;
  if (parked_ != Parked::Socket) return;
  parked_ = Parked::No;
  serve();
}

// The life of a connection, as steps that never wait: read a request's head,
// read off what is left of its body, answer it, then the next request, or
// the end.
void Connection::serve() {
  for (;;) {
    Step step;
    switch (phase_) {
      case Phase::Head: step = readHead(); break;
      case Phase::ReadOff: step = readOff(); break;
      case Phase::Answer: step = answer(); break;
      case Phase::End: step = end(); break;
    }
    if (step) return park(*step);
  }
}

// Parks on what serving waits for, or ends the connection. Where the wait
// cannot be made (the system refuses to watch the socket), the connection
// is dropped, which closes it.
void Connection::park(Wait what) {
  EventLoop& loop = shared_.loop_;
  switch (what) {
    case Wait::Idle:
    case Wait::Readable:
      // Waiting for a request holds nothing; waiting for the rest of a
      // head holds only its bytes.
      if (what == Wait::Idle) {
        if (busy_) giveBackBusy();
      } else if (phase_ == Phase::Head) {
        keepOnlyBytes();
      }
      if (!loop.waitReadable(socket_, *this)) break;
      parked_ = Parked::Socket;
      return;
    case Wait::Writable: {
      // The bytes the socket was offered and did not take: the answers
      // behind console lines that are not out yet were not offered, and a
      // backend that sends the pending bytes itself must not send them.
      const BusyConnection& b = *busy_;
      const std::size_t offered = b.held.empty() ? b.out.size() : b.held.front().first;
      if (!loop.waitWritable(socket_, *this, std::string_view(b.out).substr(0, offered))) break;
      parked_ = Parked::Socket;
      return;
    }
    case Wait::Console:
      parked_ = Parked::Console;
      shared_.console_.whenOut(busy_->waitingFor, {[](void* self, std::uintptr_t) {
                                                         auto& c = *static_cast<Connection*>(self);
                                                         c.parked_ = Parked::No;
                                                         c.serve();
                                                       },
                                                       this});
      // Between requests, what waits for the console is its answers and
      // the bytes it has, not a busy state.
      if (phase_ == Phase::Head || phase_ == Phase::End) keepOnlyBytes();
      return;
    case Wait::Linger:
      parked_ = Parked::Linger;
      loop.after(kLingerDelay, {[](void* self, std::uintptr_t) { delete static_cast<Connection*>(self); }, this});
      return;
    case Wait::Closed:
      break;
  }
  delete this;
}

// What a busy connection holds, taken from the loop when it has bytes to
// read or answers to send, with what the loop kept for it.
BusyConnection& Connection::busy() {
  if (!busy_) {
    busy_ = shared_.busy_.take(shared_.readBlocks_);
    busy_->reader.restart(rules_);
    if (keptByLoop_) {
      const auto entry = shared_.kept_.find(this);
      Connections::Kept& k = entry->second;
      if (!k.in.empty()) {
        const std::span<char> space = busy_->in.prepare(k.in.size(), kHeadLimit);
        std::memcpy(space.data(), k.in.data(), k.in.size());
        busy_->in.commit(k.in.size());
      }
      busy_->out.swap(k.out);
      busy_->held.swap(k.held);
      shared_.letGo(entry);
      keptByLoop_ = false;
    }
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
  if (b.out.capacity() > kAnswersLimit) std::string().swap(b.out);
  else b.out.clear();
  b.held.clear();
  shared_.busy_.give(std::move(busy_));
}

// A connection that waits between requests (for the rest of a head, or for
// its console lines) keeps only its bytes and gives its busy state back: a
// slow or stalled client then costs what it sent and what it is owed, not a
// block and a response. One that holds more than a block of request bytes
// keeps its buffer, which holds about that anyway. The answers' string
// itself changes hands unless it has far more room than answers, so that
// a connection waiting for each answer's line, one request at a time,
// copies and allocates nothing.
void Connection::keepOnlyBytes() {
  BusyConnection& b = *busy_;
  if (b.in.size() > Buffer::kBlockSize || b.exchange) return;
  Connections::Kept& k = shared_.keep(this);
  k.in.assign(b.in.view());
  if (b.out.capacity() - b.out.size() <= kKeptRoom) k.out.swap(b.out);
  else k.out.assign(b.out);
  k.held.swap(b.held);
  keptByLoop_ = true;
  giveBackBusy();
}

// The next request's head. Once it is parsed, its exchange runs it (the
// route, the handler or the router's own answer) and says how much of its
// body to read off. A connection that is broken reads no further request.
Step Connection::readHead() {
  if (failed_) return endWith(Ending::Close);
  BusyConnection& b = busy();
  // Answers that a client does not read hold back its next requests.
  if (b.out.size() >= kAnswersLimit) {
    if (const Step waiting = sendAnswers()) return waiting;
  }
  // No byte of a request yet, as after every answer and every wake-up:
  // there is nothing to read a head from.
  if (b.in.empty() && !ended_) return moreBytes(kHeadLimit);
  // A request that came behind an answer runs ahead of that answer's
  // console line only while the line leaves at this turn's end: behind a
  // line that the stream has not taken, it waits, so that a client whose
  // answers cannot leave gets no more of its requests handled.
  if (!b.held.empty()) {
    const std::uint64_t ticket = b.held.back().second;
    if (!shared_.console_.out(ticket) && !shared_.console_.leavesThisTurn(ticket)) {
      if (const Step waiting = sendAnswers()) return waiting;
    }
  }
  Request request;
  const RequestReader::Result head = b.reader.read(b.in.bytes(), ended_, request, shared_.headers_);
  switch (head.state) {
    case RequestReader::State::NeedMore:
      return moreBytes(kHeadLimit);
    case RequestReader::State::Ended:
      return endWith(Ending::Close);
    case RequestReader::State::Rejected:
      b.out.append(rejectionResponse(head.rejection));
      return endWith(rejectionLingers(head.rejection) ? Ending::Linger : Ending::Close);
    case RequestReader::State::Parsed:
      break;
  }
  b.in.consume(head.skip);
  b.exchange.emplace(request, b.response);
  b.headLength = head.headLength;
  b.budget = b.exchange->run(request);
  b.lineTicket = shared_.console_.add(b.response.consoleLines());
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

// The answer, built after the answers before it, to be sent with them once
// the console lines it follows are out.
Step Connection::answer() {
  BusyConnection& r = *busy_;
  if (r.lineTicket != 0) r.held.emplace_back(r.out.size(), r.lineTicket);
  const Ending ending = r.exchange->finish(r.readFailed, r.in.view().substr(r.headLength), currentHttpDate(), r.out);
  r.exchange.reset();
  r.in.consume(r.headLength);
  if (ending != Ending::KeepOpen) return endWith(ending);

  r.reader.next();
  r.in.shrink();
  if (shared_.headers_.capacity() > kKeptHeaderSlots) std::vector<Header>().swap(shared_.headers_);
  phase_ = Phase::Head;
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
  if (busy_ || keptByLoop_) {
    busy();
    if (const Step waiting = sendAnswers()) return waiting;
  }
  if (ending_ != Ending::Linger) return Wait::Closed;
  socket_.shutdownSend();
  return Wait::Linger;
}

// More bytes for the request being read. The answers built so far go out
// first: nothing complete is left to answer, and no answer may wait for
// bytes its client has not sent.
Step Connection::moreBytes(std::size_t maxHeld) {
  if (const Step waiting = sendAnswers()) return waiting;
  switch (fill(maxHeld)) {
    case Fill::Data:
      return kMovedOn;
    case Fill::End:
      ended_ = true;
      return kMovedOn;
    case Fill::Idle:
      return Wait::Idle;
    case Fill::Partial:
      return Wait::Readable;
    case Fill::Failed:
      break;
  }
  return Wait::Closed;
}

// The answers built so far, as far as the console lines they follow are
// out; moves on once the socket has taken them all.
Step Connection::sendAnswers() {
  BusyConnection& b = *busy_;
  if (b.out.empty()) return kMovedOn;
  std::size_t ready = b.out.size();
  std::size_t stillHeld = 0;
  while (stillHeld < b.held.size() && shared_.console_.out(b.held[stillHeld].second)) ++stillHeld;
  b.held.erase(b.held.begin(), b.held.begin() + static_cast<std::ptrdiff_t>(stillHeld));
  if (!b.held.empty()) ready = b.held.front().first;
  const std::size_t sent = send(ready);
  if (sent == kSendFailed) return Wait::Closed;
  for (auto& entry : b.held) entry.first -= sent;
  if (sent < ready) return Wait::Writable;
  if (!b.held.empty()) {
    b.waitingFor = b.held.front().second;
    return Wait::Console;
  }
  return kMovedOn;
}

// Reads what the socket has now.
Connection::Fill Connection::fill(std::size_t maxHeld) {
  Buffer& in = busy_->in;
  if (drained_) return in.empty() ? Fill::Idle : Fill::Partial;
  const std::span<char> space = in.prepare(kReadRoom, maxHeld);
  if (space.empty()) return Fill::Failed;
  const IoResult got = socket_.read(space.data(), space.size());
  switch (got.io) {
    case Io::Moved:
      in.commit(got.bytes);
      // A short read took all there was, unless the peer's end is behind
      // it: that news will not come again, so reads go on until they meet it.
      drained_ = got.bytes < space.size() && !endNoted_;
      return Fill::Data;
    case Io::Ended:
      return Fill::End;
    case Io::Failed:
      return Fill::Failed;
    case Io::Blocked:
      break;
  }
  drained_ = true;
  return in.empty() ? Fill::Idle : Fill::Partial;
}

// Sends as much of the first `size` bytes of the answers as the socket
// takes now, keeping the rest, and says how much went; kSendFailed when the
// socket failed.
std::size_t Connection::send(std::size_t size) {
  std::string& out = busy_->out;
  std::size_t sent = 0;
  while (sent < size) {
    const IoResult put = socket_.write(out.data() + sent, size - sent);
    if (put.io != Io::Moved) {
      if (put.io != Io::Blocked) return kSendFailed;
      break;
    }
    sent += put.bytes;
  }
  if (sent == out.size()) out.clear();
  else if (sent != 0) out.erase(0, sent);
  return sent;
}

Connections::Connections(EventLoop& loop, LineStream& console) : loop_(loop), console_(loop, console), busy_(16) {
  inboxNode_.work = {[](void* self, std::uintptr_t) { static_cast<Connections*>(self)->takeInbox(); }, this};
}

Connections::~Connections() = default;

// The entry that `connection` keeps its bytes in, a spare one if any.
Connections::Kept& Connections::keep(const Connection* connection) {
  if (keptSpares_.empty()) return kept_[connection];
  KeptMap::node_type spare = std::move(keptSpares_.back());
  keptSpares_.pop_back();
  spare.key() = connection;
  return kept_.insert(std::move(spare)).position->second;
}

// An entry whose connection took its bytes back, or ended: emptied, and
// holding no more room than the next connection to wait may use, it is
// kept as a spare while there are few.
void Connections::letGo(KeptMap::iterator entry) {
  KeptMap::node_type node = kept_.extract(entry);
  if (keptSpares_.size() >= kKeptSpares) return;
  Kept& kept = node.mapped();
  for (std::string* bytes : {&kept.in, &kept.out}) {
    if (bytes->capacity() > kKeptRoom) std::string().swap(*bytes);
    else bytes->clear();
  }
  if (kept.held.capacity() * sizeof(kept.held[0]) > kKeptRoom) decltype(kept.held)().swap(kept.held);
  else kept.held.clear();
  keptSpares_.push_back(std::move(node));
}

void Connections::serve(NativeSocket socket) {
  auto* const connection = new (std::nothrow) Connection(socket, *this);
  if (connection == nullptr) {
    Socket dropped(socket);  // closes it
    return;
  }
  connection->start();
}

// One post stands for every socket handed in until the loop takes them.
bool Connections::handIn(NativeSocket socket) noexcept {
  {
    const std::lock_guard<std::mutex> hold(inboxLock_);
    try {
      inbox_.push_back(socket);
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (inboxPosted_) return true;
    inboxPosted_ = true;
  }
  loop_.post(inboxNode_);
  return true;
}

void Connections::takeInbox() {
  {
    const std::lock_guard<std::mutex> hold(inboxLock_);
    taking_.swap(inbox_);
    inboxPosted_ = false;
  }
  for (const NativeSocket socket : taking_) serve(socket);
  taking_.clear();
}

}  // namespace http_server
