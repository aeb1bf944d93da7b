#include "vesk_async_h1/server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "vesk_base/base/log.h"
#include "vesk_async_h1/server/encode.h"
#include "vesk_runtime/runtime.h"

namespace vesk_async_h1 {

namespace internal {

// The read time-outs of one connection (a head, the discard of a body left unread). One timer
// waits for the earliest moment a read can be late; starting and ending a read only move the
// deadline, so a keep-alive connection touches the timer queue about once per time-out period
// instead of twice per request. A late read shuts the connection down, which ends the pending
// read. Lives while its timer waits or its server does; all of it runs on the connection task's
// strand.
class ReadDeadline : public std::enable_shared_from_this<ReadDeadline> {
 public:
  using Clock = std::chrono::steady_clock;
  ReadDeadline(boost::asio::any_io_executor ex, std::weak_ptr<AsyncStream> conn)
      : timer_(std::move(ex)), conn_(std::move(conn)) {}

  // A read starts now and must end within d.
  void start(Clock::duration d) {
    expired_ = false;
    Clock::time_point at = Clock::now() + d;
    // A deadline earlier than the one the timer waits for (a short discard after a long head
    // time-out) needs the timer moved; cancelling makes the waiting handler re-arm it. The
    // next head's deadline is later than the one armed for the last, so a keep-alive request
    // leaves the timer be.
    bool earlier = waiting_ && at < armed_at_;
    deadline_ = at;
    if (!waiting_) arm();
    else if (earlier) timer_.cancel();
  }
  // The read ended; gives false when it had passed its deadline (the connection is shut).
  bool stop() {
    deadline_ = Clock::time_point::max();
    return !expired_;
  }
  // The server is gone: the timer stops waiting and holds this no more. Safe from any thread.
  void close() {
    boost::asio::dispatch(timer_.get_executor(), [self = shared_from_this()] {
      self->closed_ = true;
      self->timer_.cancel();
    });
  }

 private:
  // Invariant: while waiting_, the timer expires at armed_at_, no later than deadline_, or it
  // has been cancelled and its handler will arm it again.
  void arm() {
    waiting_ = true;
    armed_at_ = deadline_;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->on_timer(ec); });
  }
  void on_timer(const boost::system::error_code& ec) {
    waiting_ = false;
    if (closed_ || deadline_ == Clock::time_point::max()) return;
    if (ec && ec != boost::asio::error::operation_aborted) return;
    if (Clock::now() < deadline_) return arm();
    expired_ = true;
    if (std::shared_ptr<AsyncStream> conn = conn_.lock()) conn->shutdown();
  }

  boost::asio::steady_timer timer_;
  std::weak_ptr<AsyncStream> conn_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_at_ = Clock::time_point::max();
  bool waiting_ = false;
  bool expired_ = false;
  bool closed_ = false;
};

}  // namespace internal

namespace {

constexpr char kTarget[] = "vesk_async_h1::server";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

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
    if (eq_ignore_case(trim(rest.substr(0, comma)), "upgrade")) return true;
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

}  // namespace

Server::~Server() {
  if (deadline_) deadline_->close();
}

Task<ZarvyResult<bool>> Server::discard_rest(server::BodyReader& body) {
  if (body.kind() == server::BodyReader::Kind::NoBody) co_return true;
  const uint64_t limit = options_.body_discard_limit;
  deadline_->start(options_.body_discard_timeout);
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
  if (!deadline_->stop()) {
    VESK_LOG_DEBUG(kTarget, "request body still sending after {:.3f}s of discard: closing",
                   std::chrono::duration<double>(options_.body_discard_timeout).count());
    co_return false;
  }
  if (ended && !*ended)
    VESK_LOG_DEBUG(kTarget, "request body goes on past {} discarded bytes: closing", limit);
  else if (ended)
    VESK_LOG_TRACE(kTarget, "discarded {} unread request body bytes", total);
  co_return ended;
}

bool Server::begin_head() {
  if (options_.head_read_timeout) deadline_->start(*options_.head_read_timeout);
  if (reader_->buffered() > 0) return true;
  // Idle until the first byte of the head: the only time this connection may be taken.
  if (watch_) watch_->idle();
  return false;
}

std::optional<HttpResult<ConnectionDisposition>> Server::end_head_wait(ZarvyResult<size_t> first) {
  if (first) reader_->filled(*first);
  bool kept = !watch_ || watch_->busy();
  if (kept && first && *first > 0) return std::nullopt;
  bool late = !deadline_->stop();
  // Taken while idle, ended or silent: a quiet close, like a client that went away.
  if (!kept || late || first) return ConnectionDisposition::Close;
  return HttpError::from_cause(500, std::move(first).error());
}

Task<std::optional<HttpResult<ConnectionDisposition>>> Server::read_head_start() {
  if (!deadline_)
    deadline_ = std::make_shared<internal::ReadDeadline>(co_await boost::asio::this_coro::executor, connection_);
  if (begin_head()) co_return std::nullopt;
  // The buffer reads the connection itself: read here into it directly.
  co_return end_head_wait(co_await connection_->read(reader_->room()));
}

Task<HttpResult<ConnectionDisposition>> Server::accept_one() {
  if (auto early = co_await read_head_start()) co_return std::move(*early);
  co_return co_await serve_head();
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

StartResult start(HttpResult<std::optional<server::Decoded>> outcome, const RequestHandler& handler) {
  if (!outcome) return std::move(outcome).error();
  std::optional<server::Decoded>& decoded = outcome.value();
  if (!decoded) return std::optional<Started>{};
  Request& req = decoded->request;
  const bool close = asks_close(req.headers);
  const bool upgrade = asks_upgrade(req.headers);
  const Method method = req.method;
  server::BodyReader body = std::move(decoded->body_reader);
  Task<Response> answer = handler(std::move(req));
  return std::optional<Started>(Started{std::move(answer), method, close, upgrade, std::move(body)});
}

// A head that arrived whole, decoded where it lies; nullopt when more must be read first.
// Plain calls, so that the decoded head takes no room in a coroutine frame.
std::optional<StartResult> start_buffered(const std::shared_ptr<AsyncStream>& conn,
                                          const std::shared_ptr<BufReader>& reader, const RequestHandler& handler) {
  auto whole = server::decode_buffered(conn, reader);
  if (!whole) return std::nullopt;
  return start(std::move(*whole), handler);
}

// A head gathered as it arrives.
Task<StartResult> decode_and_start(std::shared_ptr<AsyncStream> conn, std::shared_ptr<BufReader> reader,
                                   const RequestHandler& handler) {
  auto decoded = co_await server::decode(std::move(conn), std::move(reader));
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
Task<HttpResult<ConnectionDisposition>> Server::serve_head() {
  std::optional<StartResult> started = start_buffered(connection_, reader_, handler_);
  if (!started) started.emplace(co_await decode_and_start(connection_, reader_, handler_));
  // A silent client is treated like one that ended the connection.
  if (!deadline_->stop()) co_return ConnectionDisposition::Close;
  if (!*started) co_return std::move(*started).error();
  if (!started->value()) co_return ConnectionDisposition::Close;
  Started& request = *started->value();
  Response res = co_await std::move(request.answer);
  AtOnce now = answer_at_once(*connection_, res, request.method, request.close, request.upgrade, request.body);
  if (now.done) co_return std::move(*now.done);
  if (!now.tried) co_return co_await answer(res, request.method, request.close, request.upgrade, request.body);
  co_return co_await write_rest(std::move(now.rest), now.close);
}

Task<HttpResult<ConnectionDisposition>> Server::write_rest(Bytes rest, bool close) {
  std::array<ByteSpan, 1> parts{ByteSpan(rest)};
  auto wrote = co_await write_all_vectored(*connection_, parts);
  if (wrote) wrote = co_await connection_->flush();
  if (!wrote) co_return HttpError(500, "io::copy failed", std::move(wrote).error());
  co_return close ? ConnectionDisposition::Close : ConnectionDisposition::KeepAlive;
}

Task<HttpResult<ConnectionDisposition>> Server::answer(Response& res, Method method, bool close, bool upgrade,
                                                       server::BodyReader& body_reader) {
  close = close || asks_close(res.headers);
  UpgradeHandler hand_over;
  if (upgrade && res.status == 101 && res.upgrade) hand_over = std::move(res.upgrade);

  server::Encoder encoder(std::move(res), method);
  // An answer the socket takes whole at once (the usual small one) is sent without a wait.
  std::array<ByteSpan, 2> parts;
  auto wrote = try_write_answer(encoder, *connection_, parts);
  if (!wrote) co_return HttpError(500, "io::copy failed", std::move(wrote).error());
  if (!*wrote || !parts[1].empty() || !parts[0].empty()) {
    auto rest = co_await write_answer_rest(encoder, *connection_, *wrote, parts);
    if (!rest) co_return HttpError(500, "io::copy failed", std::move(rest).error());
  } else {
    VESK_LOG_TRACE(kTarget, "wrote {} response bytes", **wrote);
  }

  if (body_reader.kind() != server::BodyReader::Kind::NoBody) {
    auto discarded = co_await discard_rest(body_reader);
    if (!discarded) co_return HttpError(500, "io::copy failed", std::move(discarded).error());
    if (!*discarded) co_return ConnectionDisposition::Close;
  }

  if (hand_over) {
    hand_over(connection_);
    co_return ConnectionDisposition::Close;
  }
  co_return close ? ConnectionDisposition::Close : ConnectionDisposition::KeepAlive;
}

Task<HttpResult<void>> accept_with_opts(std::shared_ptr<AsyncStream> conn, RequestHandler handler,
                                        ServerOptions options, IdleWatch* watch) {
  Server server(std::move(conn), std::move(handler), options, watch);
  server.deadline_ =
      std::make_shared<internal::ReadDeadline>(co_await boost::asio::this_coro::executor, server.connection_);
  for (;;) {
    // The wait for a request keeps only this loop's small state, read straight into the
    // connection's buffer; what serving one needs is made once its bytes are here, so a
    // connection idle among many others costs little memory to wake.
    std::optional<HttpResult<ConnectionDisposition>> r;
    if (!server.begin_head()) r = server.end_head_wait(co_await server.connection_->read(server.reader_->room()));
    if (!r) r.emplace(co_await server.serve_head());
    if (!*r) co_return std::move(*r).error();
    if (**r == ConnectionDisposition::Close) co_return HttpResult<void>{};
  }
}

}  // namespace vesk_async_h1
