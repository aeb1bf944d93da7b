#include "vesk_async_h1/server.h"

#include "vesk_base/base/log.h"
#include "vesk_async_h1/server/encode.h"
#include "vesk_runtime/runtime.h"

namespace vesk_async_h1 {

namespace {

constexpr char kTarget[] = "vesk_async_h1::server";

using DecodeOutcome = HttpResult<std::optional<server::Decoded>>;

Task<ZarvyResult<DecodeOutcome>> decode_wrapped(std::shared_ptr<AsyncStream> conn) {
  co_return ZarvyResult<DecodeOutcome>(co_await server::decode(std::move(conn)));
}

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

Task<ZarvyResult<uint64_t>> discard_all_body(server::BodyReader& body) {
  auto buf = std::make_unique<uint8_t[]>(8192);
  uint64_t total = 0;
  for (;;) {
    VESK_CO_TRY(size_t n, co_await body.read(MutByteSpan(buf.get(), 8192)));
    if (n == 0) co_return total;
    total += n;
  }
}

}  // namespace

Task<HttpResult<ConnectionDisposition>> Server::accept_one() {
  std::optional<DecodeOutcome> outcome;
  if (options_.head_read_timeout) {
    auto r = co_await vesk_runtime::timeout(*options_.head_read_timeout, decode_wrapped(connection_));
    // A silent client is treated like one that ended the connection.
    if (!r) co_return ConnectionDisposition::Close;
    outcome.emplace(std::move(r).value());
  } else {
    outcome.emplace(co_await server::decode(connection_));
  }
  if (!*outcome) co_return std::move(*outcome).error();
  std::optional<server::Decoded>& decoded = outcome->value();
  if (!decoded) co_return ConnectionDisposition::Close;

  Request& req = decoded->request;
  bool close = asks_close(req.headers);
  bool upgrade = asks_upgrade(req.headers);
  Method method = req.method;
  server::BodyReader body_reader = std::move(decoded->body_reader);

  Response res = co_await handler_(std::move(req));
  decoded.reset();
  close = close || asks_close(res.headers);
  UpgradeHandler hand_over;
  if (upgrade && res.status == 101 && res.upgrade) hand_over = std::move(res.upgrade);

  server::Encoder encoder(std::move(res), method);
  auto wrote = co_await copy_and_flush(encoder, *connection_);
  if (!wrote) co_return HttpError(500, "io::copy failed", std::move(wrote).error());
  VESK_LOG_TRACE(kTarget, "wrote {} response bytes", *wrote);

  auto discarded = co_await discard_all_body(body_reader);
  if (!discarded) co_return HttpError(500, "io::copy failed", std::move(discarded).error());
  VESK_LOG_TRACE(kTarget, "discarded {} unread request body bytes", *discarded);

  if (hand_over) {
    hand_over(connection_);
    co_return ConnectionDisposition::Close;
  }
  co_return close ? ConnectionDisposition::Close : ConnectionDisposition::KeepAlive;
}

Task<HttpResult<void>> accept_with_opts(std::shared_ptr<AsyncStream> conn, RequestHandler handler,
                                        ServerOptions options) {
  Server server(std::move(conn), std::move(handler), options);
  for (;;) {
    auto r = co_await server.accept_one();
    if (!r) co_return std::move(r).error();
    if (*r == ConnectionDisposition::Close) co_return HttpResult<void>{};
  }
}

}  // namespace vesk_async_h1
