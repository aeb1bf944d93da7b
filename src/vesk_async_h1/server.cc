#include "vesk_async_h1/server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "vesk_async_h1/server/encode.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/text.h"
#include "vesk_runtime/runtime.h"

namespace vesk_async_h1 {

namespace internal {

// The read time-outs of one connection (a head, the discard of a body left unread). One timer
// waits for the earliest moment a read can be late; starting and ending a read only move the
// deadline, so a keep-alive connection touches the timer queue about once per time-out period
// instead of twice per request. A late read shuts the connection down, which ends the pending
// read. Part of its connection's block: a waiting timer holds the block through `owner`. All of
// it runs on the connection task's strand.
class ReadDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Made at the first read, on the executor of the connection's task.
  bool bound() const { return timer_.has_value(); }
  void bind(boost::asio::any_io_executor ex, std::weak_ptr<ConnectionBlock> owner) {
    timer_.emplace(std::move(ex));
    owner_ = std::move(owner);
  }

  // A read starts now and must end within d.
  void start(Clock::duration d) {
    Clock::time_point at = Clock::now() + d;
    // A deadline earlier than the one the timer waits for (a short discard after a long head
    // time-out) needs the timer moved; cancelling makes the waiting handler re-arm it. The
    // next head's deadline is later than the one armed for the last, so a keep-alive request
    // leaves the timer be.
    const bool waiting = armed_at_ != kNone;
    deadline_ = at;
    if (!waiting) arm();
    else if (at < armed_at_) timer_->cancel();
  }
  // The read ended; gives false when it had passed its deadline (the connection is shut).
  bool stop() {
    const bool in_time = deadline_ != kPassed;
    deadline_ = kNone;
    return in_time;
  }
  // The server is gone: the timer stops waiting and holds the block no more. Safe from any
  // thread.
  void close() {
    std::shared_ptr<ConnectionBlock> keep = owner_.lock();
    if (!keep) return;
    boost::asio::dispatch(timer_->get_executor(), [this, keep = std::move(keep)] {
      closed_ = true;
      timer_->cancel();
    });
  }

 private:
  // Invariant: while the timer waits (armed_at_ is not kNone), it expires at armed_at_, no
  // later than deadline_, or it has been cancelled and its handler will arm it again.
  void arm() {
    std::shared_ptr<ConnectionBlock> keep = owner_.lock();
    if (!keep) return;
    armed_at_ = deadline_;
    timer_->expires_at(deadline_);
    timer_->async_wait([this, keep = std::move(keep)](const boost::system::error_code& ec) { on_timer(ec); });
  }
  void on_timer(const boost::system::error_code& ec);

  // deadline_: no read in progress; armed_at_: the timer does not wait.
  static constexpr Clock::time_point kNone = Clock::time_point::max();
  // deadline_: the read ran past its deadline.
  static constexpr Clock::time_point kPassed = Clock::time_point::min();

  // What a request moves comes first, its state in the two times alone so that it shares a
  // cache line with the rest of what a request touches; the timer is touched about once per
  // time-out period.
  Clock::time_point deadline_ = kNone;
  Clock::time_point armed_at_ = kNone;
  bool closed_ = false;
  std::weak_ptr<ConnectionBlock> owner_;
  std::optional<boost::asio::steady_timer> timer_;
};

// One connection's per-request state in one allocation, the fields every request touches
// first (two cache lines) and the read buffer right after them: a connection served among
// hundreds of others finds its state in few lines. Owned through the reader's handle (the
// decoders and body readers hold that handle), so the stream lives as long as anything may
// still read it.
struct alignas(64) ConnectionBlock {
  using Clock = ReadDeadline::Clock;
  // No time limit on a head. A limit this long could not be added to the present anyway.
  static constexpr Clock::duration kNoLimit = Clock::duration::max();

  ConnectionBlock(std::shared_ptr<AsyncStream> s, RequestHandler h, ServerOptions o, IdleWatch* w)
      : reader(*s, MutByteSpan()),
        head_limit(o.head_read_timeout.value_or(kNoLimit)),
        handler(std::move(h)),
        watch(w),
        options(o),
        stream(std::move(s)) {}
  ConnectionBlock(const ConnectionBlock&) = delete;
  ConnectionBlock& operator=(const ConnectionBlock&) = delete;

  // The stream, for the hot path: the one the reader reads.
  AsyncStream& conn() { return static_cast<AsyncStream&>(reader.inner()); }

  // The first line: the reader's place in the buffer, and the stream it reads.
  BufReader reader;
  // The second: the head's time limit, the handler, the idle watch, and the deadline's moving
  // parts (its timer after them).
  Clock::duration head_limit;
  RequestHandler handler;
  IdleWatch* watch;
  ReadDeadline deadline;
  // Seldom touched.
  std::optional<HttpError> failure;  // of the last step, until taken
  ServerOptions options;
  std::shared_ptr<AsyncStream> stream;
  // The reader's buffer, made when a head's bytes are there to read. Left unset: only what a
  // read put there is looked at.
  std::unique_ptr<uint8_t[]> storage;

  void take_buffer() {
    storage = std::make_unique_for_overwrite<uint8_t[]>(BufReader::kCapacity);
    reader.set_storage(MutByteSpan(storage.get(), BufReader::kCapacity));
  }
  void drop_buffer() {
    reader.set_storage(MutByteSpan());
    storage.reset();
  }
};

static_assert(sizeof(BufReader) <= 64 && sizeof(ConnectionBlock::Clock::duration) + sizeof(RequestHandler) +
                                               sizeof(IdleWatch*) + 2 * sizeof(ConnectionBlock::Clock::time_point) <=
                                           64,
              "what a request touches of its block fits in two cache lines");

void ReadDeadline::on_timer(const boost::system::error_code& ec) {
  armed_at_ = kNone;
  if (closed_ || deadline_ == kNone || deadline_ == kPassed) return;
  if (ec && ec != boost::asio::error::operation_aborted) return;
  if (Clock::now() < deadline_) return arm();
  deadline_ = kPassed;
  // The block is held by this handler, so its stream is there to shut.
  if (std::shared_ptr<ConnectionBlock> keep = owner_.lock()) keep->stream->shutdown();
}

}  // namespace internal

namespace {

constexpr char kTarget[] = "vesk_async_h1::server";

bool asks_close(const Headers& h) {
  const std::string* c = h.first("connection");
  return c && eq_ignore_case(*c, "close");
}

bool asks_upgrade(const Headers& h) {
  const std::string* c = h.first("connection");
  if (!c || !h.contains("upgrade")) return false;
  std::string_view rest = *c;
  for (;;) {
    size_t comma = rest.find(',');
    if (eq_ignore_case(vesk_base::trim_chars(rest.substr(0, comma), " \t"), "upgrade")) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

// Writes what the socket takes at once of an answer held in memory (head and body in one
// gather write). Gives the bytes written; nullopt when the answer must be read from the
// encoder. `parts` keeps what is still to write.
ZarvyResult<std::optional<uint64_t>> try_write_answer(server::Encoder& encoder, AsyncStream& conn,
                                                      std::array<ByteSpan, 2>& parts) {
  VESK_TRY(auto in_memory, encoder.in_memory_parts());
  if (!in_memory) return std::optional<uint64_t>{};
  parts = *in_memory;
  uint64_t total = parts[0].size() + parts[1].size();
  VESK_TRY(size_t n, conn.try_write_vectored(parts));
  consume_front(parts, n);
  return std::optional<uint64_t>(total);
}

// Writes the rest of the answer, waiting for the socket where it must.
Task<ZarvyResult<void>> write_answer_rest(server::Encoder& encoder, AsyncStream& conn, std::optional<uint64_t> total,
                                          std::array<ByteSpan, 2> parts) {
  if (!total) {
    VESK_CO_TRY(uint64_t n, co_await copy_and_flush(encoder, conn));
    VESK_LOG_TRACE(kTarget, "wrote {} response bytes", n);
    co_return ZarvyResult<void>{};
  }
  VESK_CO_TRY(co_await write_all_vectored(conn, parts));
  VESK_CO_TRY(co_await conn.flush());
  VESK_LOG_TRACE(kTarget, "wrote {} response bytes", *total);
  co_return ZarvyResult<void>{};
}

// Best effort: the connection is closed after it whatever the write gives.
Task<void> answer_bad_request(AsyncStream& conn) {
  static constexpr std::string_view kAnswer =
      "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  std::array<ByteSpan, 1> parts{ByteSpan(reinterpret_cast<const uint8_t*>(kAnswer.data()), kAnswer.size())};
  if (auto wrote = co_await write_all_vectored(conn, parts); wrote) (void)co_await conn.flush();
}

}  // namespace

Server::Server(std::shared_ptr<AsyncStream> conn, RequestHandler handler, ServerOptions options, IdleWatch* watch) {
  auto block = std::make_shared<internal::ConnectionBlock>(std::move(conn), std::move(handler), options, watch);
  block_ = block.get();
  reader_ = std::shared_ptr<BufReader>(std::move(block), &block_->reader);
}

Server::~Server() {
  if (block_->deadline.bound()) block_->deadline.close();
}

Task<ZarvyResult<bool>> Server::discard_rest(server::BodyReader& body) {
  if (body.kind() == server::BodyReader::Kind::NoBody) co_return true;
  internal::ConnectionBlock& b = *block_;
  const uint64_t limit = b.options.body_discard_limit;
  b.deadline.start(b.options.body_discard_timeout);
  auto buf = std::make_unique<uint8_t[]>(8192);
  uint64_t total = 0;
  ZarvyResult<bool> ended = false;
  // One byte past the limit tells a body that ends exactly there from one that goes on.
  while (total <= limit) {
    uint64_t room = limit - total;
    size_t want = room >= 8192 ? size_t{8192} : size_t(room) + 1;
    auto n = co_await body.read(MutByteSpan(buf.get(), want));
    if (!n) {
      ended = std::move(n).error();
      break;
    }
    if (*n == 0) {
      ended = true;
      break;
    }
    total += *n;
  }
  if (!b.deadline.stop()) {
    VESK_LOG_DEBUG(kTarget, "request body still sending after {:.3f}s of discard: closing",
                   std::chrono::duration<double>(b.options.body_discard_timeout).count());
    co_return false;
  }
  if (ended && !*ended)
    VESK_LOG_DEBUG(kTarget, "request body goes on past {} discarded bytes: closing", limit);
  else if (ended)
    VESK_LOG_TRACE(kTarget, "discarded {} unread request body bytes", total);
  co_return ended;
}

Task<void> Server::drain_before_close() {
  internal::ConnectionBlock& b = *block_;
  if (b.watch) b.watch->closing();
  // Closing with unread bytes would reset the connection, and a reset can destroy the answer
  // before the client reads it; our end is sent first, so the client sees the answer end.
  b.conn().shutdown_write();
  b.deadline.start(b.options.close_drain_timeout);
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(8192);
  uint64_t total = 0;
  while (total < b.options.close_drain_limit) {
    auto n = co_await b.conn().read(MutByteSpan(buf.get(), 8192));
    if (!n || *n == 0) break;
    total += *n;
  }
  (void)b.deadline.stop();
  VESK_LOG_TRACE(kTarget, "drained {} bytes before closing", total);
}

Server::Step Server::begin_head() {
  internal::ConnectionBlock& b = *block_;
  if (b.head_limit != internal::ConnectionBlock::kNoLimit) b.deadline.start(b.head_limit);
  // A pipelined head, whole or in part: it is arriving from here on.
  if (b.reader.buffered() > 0) return !b.watch || b.watch->busy() ? Step::Serve : Step::Close;
  if (!b.reader.has_storage()) {
    // A new client's first head has mostly come with it: read what is there before counting the
    // connection idle, so that one whose request waits unread is never taken at the cap (a
    // flood of new clients would otherwise take it before its read completes).
    if (std::optional<Step> now = read_into_new_buffer()) return *now;
    // A client that sent nothing yet holds no buffer while it waits.
    if (b.conn().starts_waits()) b.drop_buffer();
  }
  // Idle until the first byte of the head: the only time this connection may be taken.
  if (b.watch) b.watch->idle();
  return b.reader.has_storage() ? Step::Wait : Step::WaitReadable;
}

Server::Step Server::end_readable_wait(ZarvyResult<size_t> ready) {
  if (!ready) return end_head_wait(std::move(ready));
  // Readiness that left nothing to read: wait for the bytes as for any head.
  return read_into_new_buffer().value_or(Step::Wait);
}

std::optional<Server::Step> Server::read_into_new_buffer() {
  internal::ConnectionBlock& b = *block_;
  b.take_buffer();
  std::optional<ZarvyResult<size_t>> now = b.conn().try_read(b.reader.room());
  if (!now) return std::nullopt;
  return end_head_wait(std::move(*now));
}

Server::Step Server::fail(HttpError e) {
  block_->failure.emplace(std::move(e));
  return Step::Failed;
}

Server::Step Server::step(HttpResult<ConnectionDisposition>&& r) {
  if (!r) return fail(std::move(r).error());
  return *r == ConnectionDisposition::Close ? Step::Close : Step::KeepAlive;
}

HttpResult<ConnectionDisposition> Server::outcome(Step s) {
  if (s == Step::KeepAlive) return ConnectionDisposition::KeepAlive;
  if (s != Step::Failed) return ConnectionDisposition::Close;
  HttpError e = std::move(*block_->failure);
  block_->failure.reset();
  return e;
}

Server::Step Server::end_head_wait(ZarvyResult<size_t> first) {
  internal::ConnectionBlock& b = *block_;
  if (first) b.reader.filled(*first);
  bool kept = !b.watch || b.watch->busy();
  if (kept && first && *first > 0) return Step::Serve;
  bool late = !b.deadline.stop();
  // Taken while idle, ended or silent: a quiet close, like a client that went away.
  if (!kept || late || first) return Step::Close;
  return fail(HttpError::from_cause(500, std::move(first).error()));
}

Task<HttpResult<ConnectionDisposition>> Server::accept_one() {
  // The read deadline's timer is made on the executor of the task that serves the connection.
  if (!block_->deadline.bound())
    block_->deadline.bind(co_await boost::asio::this_coro::executor,
                          std::shared_ptr<internal::ConnectionBlock>(reader_, block_));
  Step early = begin_head();
  if (early == Step::WaitReadable) early = end_readable_wait(co_await WaitRead(block_->conn(), MutByteSpan()));
  // The buffer reads the connection itself: read here into it directly.
  if (early == Step::Wait) early = end_head_wait(co_await block_->conn().read(block_->reader.room()));
  if (early != Step::Serve) co_return outcome(early);
  co_return outcome(co_await serve_head());
}

namespace {

// A decoded request given to the handler, whose task has not started yet, and what serving it
// needs to know of it.
struct Started {
  Task<Response> answer;
  Method method;
  bool close;
  bool upgrade;
  server::BodyReader body;
};
using StartResult = HttpResult<std::optional<Started>>;

// Takes the decoded request where it lies: the handler moves it along from there.
StartResult start(HttpResult<std::optional<server::Decoded>>&& outcome, const RequestHandler& handler) {
  if (!outcome) return std::move(outcome).error();
  std::optional<server::Decoded>& decoded = outcome.value();
  if (!decoded) return std::optional<Started>{};
  Request& req = decoded->request;
  // Decoding saw which of these names the head has: most heads have neither.
  const bool close = decoded->names.connection && asks_close(req.headers);
  const bool upgrade = decoded->names.connection && decoded->names.upgrade && asks_upgrade(req.headers);
  const Method method = req.method;
  server::BodyReader body = std::move(decoded->body_reader);
  Task<Response> answer = handler(std::move(req));
  return std::optional<Started>(Started{std::move(answer), method, close, upgrade, std::move(body)});
}

// A head that arrived whole, decoded where it lies; nullopt when more must be read first.
// Plain calls, so that the decoded head takes no room in a coroutine frame.
std::optional<StartResult> start_buffered(const std::shared_ptr<AsyncStream>& conn,
                                          const std::shared_ptr<BufReader>& reader, const RequestHandler& handler) {
  std::optional<HttpResult<std::optional<server::Decoded>>> whole = server::decode_buffered(conn, reader);
  if (!whole) return std::nullopt;
  return start(std::move(*whole), handler);
}

// A head gathered as it arrives.
Task<StartResult> decode_and_start(std::shared_ptr<AsyncStream> conn, std::shared_ptr<BufReader> reader,
                                   const RequestHandler& handler) {
  HttpResult<std::optional<server::Decoded>> decoded = co_await server::decode(std::move(conn), std::move(reader));
  co_return start(std::move(decoded), handler);
}

}  // namespace

namespace {

// An answer held in memory, small, to a request with no body left to drop and no hand-over
// (nearly every answer) is encoded and written in a plain call: no frame of its own, no wait
// unless the socket cannot take it all.
constexpr size_t kAtOnceLimit = 64 * 1024;

bool answerable_at_once(const Response& res, bool upgrade, const server::BodyReader& body_reader) {
  if (body_reader.kind() != server::BodyReader::Kind::NoBody) return false;
  if (upgrade && res.status == 101 && res.upgrade) return false;
  std::optional<ByteSpan> held = res.body.memory();
  return held && res.body.len() && held->size() <= kAtOnceLimit;
}

}  // namespace

Server::AtOnce Server::answer_at_once(AsyncStream& conn, Response& res, Method method, bool close, bool upgrade,
                                      const server::BodyReader& body_reader) {
  AtOnce now;
  if (!answerable_at_once(res, upgrade, body_reader)) return now;
  now.tried = true;
  now.close = close || asks_close(res.headers);
  server::Encoder encoder(std::move(res), method);
  std::array<ByteSpan, 2> parts;
  auto wrote = try_write_answer(encoder, conn, parts);
  if (!wrote) {
    now.done = HttpError(500, "io::copy failed", std::move(wrote).error());
  } else if (!*wrote) {
    // Cannot happen for an answer held in memory; said rather than assumed.
    now.done = HttpError(500, "io::copy failed", ZarvyError(ZarvyErrorCode::ErrorState, "answer not in memory"));
  } else if (parts[0].empty() && parts[1].empty()) {
    VESK_LOG_TRACE(kTarget, "wrote {} response bytes", **wrote);
    now.done = now.close ? ConnectionDisposition::Close : ConnectionDisposition::KeepAlive;
  } else {
    // What the socket did not take, copied out of the encoder (at most kAtOnceLimit and a head).
    now.rest.reserve(parts[0].size() + parts[1].size());
    for (ByteSpan p : parts) now.rest.insert(now.rest.end(), p.begin(), p.end());
  }
  return now;
}

// Each of serve_head and answer keeps its frame under the size Asio recycles: one frame for
// all of it would be allocated afresh for every request.
Task<Server::Step> Server::serve_head() {
  internal::ConnectionBlock& b = *block_;
  std::optional<StartResult> started = start_buffered(b.stream, reader_, b.handler);
  if (!started) started.emplace(co_await decode_and_start(b.stream, reader_, b.handler));
  // A silent client is treated like one that ended the connection; so is one whose head took so
  // long that its slot went to another client.
  const bool in_time = b.deadline.stop();
  if (b.watch && !b.watch->head_done()) co_return Step::Close;
  if (!in_time) co_return Step::Close;
  if (!*started) {
    // A head that frames its message or names its authority ambiguously is the client's fault:
    // told so, then the connection ends, as nothing after it can be read with certainty.
    if (started->error().status() == 400) co_await answer_bad_request(b.conn());
    co_return fail(std::move(*started).error());
  }
  if (!started->value()) co_return Step::Close;
  Started& request = *started->value();
  if (b.watch) request.body.watch_with(b.watch);
  Response res = co_await std::move(request.answer);
  // Closed to make room while its body trickled in: nobody is there to answer.
  if (b.watch && !b.watch->held()) co_return Step::Close;
  AtOnce now = answer_at_once(b.conn(), res, request.method, request.close, request.upgrade, request.body);
  if (now.done) co_return step(std::move(*now.done));
  if (!now.tried) co_return step(co_await answer(res, request.method, request.close, request.upgrade, request.body));
  co_return step(co_await write_rest(std::move(now.rest), now.close));
}

Task<HttpResult<ConnectionDisposition>> Server::write_rest(Bytes rest, bool close) {
  std::array<ByteSpan, 1> parts{ByteSpan(rest)};
  AsyncStream& conn = block_->conn();
  auto wrote = co_await write_all_vectored(conn, parts);
  if (wrote) wrote = co_await conn.flush();
  if (!wrote) co_return HttpError(500, "io::copy failed", std::move(wrote).error());
  co_return close ? ConnectionDisposition::Close : ConnectionDisposition::KeepAlive;
}

Task<HttpResult<ConnectionDisposition>> Server::answer(Response& res, Method method, bool close, bool upgrade,
                                                       server::BodyReader& body_reader) {
  close = close || asks_close(res.headers);
  UpgradeHandler hand_over;
  if (upgrade && res.status == 101 && res.upgrade) hand_over = std::move(res.upgrade);

  server::Encoder encoder(std::move(res), method);
  AsyncStream& conn = block_->conn();
  // An answer the socket takes whole at once (the usual small one) is sent without a wait.
  std::array<ByteSpan, 2> parts;
  auto wrote = try_write_answer(encoder, conn, parts);
  if (!wrote) co_return HttpError(500, "io::copy failed", std::move(wrote).error());
  if (!*wrote || !parts[1].empty() || !parts[0].empty()) {
    auto rest = co_await write_answer_rest(encoder, conn, *wrote, parts);
    if (!rest) co_return HttpError(500, "io::copy failed", std::move(rest).error());
  } else {
    VESK_LOG_TRACE(kTarget, "wrote {} response bytes", **wrote);
  }

  if (body_reader.kind() != server::BodyReader::Kind::NoBody) {
    // What is left of the body is not worth reading when the connection closes anyway (an
    // upload refused 413): only a short drain, so that the answer is not lost to a reset.
    if (close && !hand_over) {
      co_await drain_before_close();
      co_return ConnectionDisposition::Close;
    }
    auto discarded = co_await discard_rest(body_reader);
    if (!discarded) co_return HttpError(500, "io::copy failed", std::move(discarded).error());
    if (!*discarded) co_return ConnectionDisposition::Close;
  }

  if (hand_over) {
    hand_over(block_->stream);
    co_return ConnectionDisposition::Close;
  }
  co_return close ? ConnectionDisposition::Close : ConnectionDisposition::KeepAlive;
}

Task<HttpResult<void>> Server::serve_all() {
  internal::ConnectionBlock& block = *block_;
  for (;;) {
    // The wait for a request keeps only this loop's small state, read straight into the
    // connection's buffer; what serving one needs is made once its bytes are here, so a
    // connection idle among many others costs little memory to wake.
    Step s = begin_head();
    if (s == Step::WaitReadable) s = end_readable_wait(co_await WaitRead(block.conn(), MutByteSpan()));
    if (s == Step::Wait) {
      // A stream of the event loop reads into the awaiting frame: no frame of the read's own
      // waits among the connection's blocks.
      if (block.conn().starts_reads()) s = end_head_wait(co_await WaitRead(block.conn(), block.reader.room()));
      else s = end_head_wait(co_await block.conn().read(block.reader.room()));
    }
    if (s == Step::Serve) s = co_await serve_head();
    if (s == Step::Failed) co_return std::move(outcome(s)).error();
    if (s == Step::Close) co_return HttpResult<void>{};
  }
}

Task<HttpResult<void>> accept_with_opts(std::shared_ptr<AsyncStream> conn, RequestHandler handler,
                                        ServerOptions options, IdleWatch* watch) {
  Server server(std::move(conn), std::move(handler), options, watch);
  internal::ConnectionBlock& block = *server.block_;
  block.deadline.bind(co_await boost::asio::this_coro::executor,
                      std::shared_ptr<internal::ConnectionBlock>(server.reader_, &block));
  // The loop runs in a frame of its own, which holds only what a request touches: this one,
  // with the arguments' husks, is left alone until the connection ends.
  co_return co_await server.serve_all();
}

}  // namespace vesk_async_h1
