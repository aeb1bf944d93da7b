/*
 * Sends one chunk request over the stream its context carries or, without one, over a new TCP
 * connection, and passes failures on as error values. The build result comes first, so a request
 * that could not be built never opens a connection. A caller that wants the whole body goes
 * through a second step, which collects it under a size cap and a time limit separate from the one
 * for the head.
 */
#include "vesk_chunk_client/chunk_client.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vesk_async_h1/io/tcp_stream.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/zarvy_error.h"
#include "vesk_runtime/runtime.h"

namespace vesk_chunk_client {
namespace {
constexpr std::string_view kTarget = "vesk_chunk_client::chunk_client";
}  // namespace

Task<ZarvyResult<Response>> ChunkClient::send(ZarvyResult<Request> built, ChunkSourceContext ctx) const {
  VESK_CO_TRY(Request req, std::move(built));
  // Copied before the context is consumed by the next line; the log lines after the answer still
  // need it.
  const std::string end_point = ctx.get_end_point();
  std::shared_ptr<vesk_async_h1::AsyncStream> stream = std::move(ctx).get_wuq_stream();
  if (stream) {
    VESK_LOG_INFO(kTarget, "request to:{} by wuq", end_point);
    VESK_CO_TRY(Response res, co_await process_req(std::move(stream), std::move(req), options_.head_timeout));
    VESK_LOG_INFO(kTarget, "response from:{} by wuq", end_point);
    co_return std::move(res);
  }

  std::string host = req.url.host();
  // A URL writes an IPv6 host as "[::1]" while make_address wants "::1". The size check keeps a
  // lone bracket from matching as both ends, which would make the length wrap around.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const uint16_t port = req.url.port_or_known_default().value_or(80);
  boost::system::error_code ec;
  const boost::asio::ip::address addr = boost::asio::ip::make_address(host, ec);
  if (ec) {
    // Sources are named by the endpoints of their devices: a name here would be looked up in
    // the clear, so none is.
    co_return ZarvyError(ZarvyErrorCode::InvalidParam, "chunk source host is not an ip address: " + host);
  }
  // For logging only: the brackets go back on, so that the port stands apart from the address, as
  // in "[::1]:1310".
  const std::string addr_text = addr.is_v6() ? "[" + host + "]:" + std::to_string(port) : host + ":" + std::to_string(port);
  // The head time limit is handed to process_req below, so it does not count the time spent
  // connecting.
  VESK_CO_TRY(auto socket, co_await vesk_async_h1::connect_endpoint(boost::asio::ip::tcp::endpoint(addr, port)));
  VESK_LOG_INFO(kTarget, "request to:{}", addr_text);
  VESK_CO_TRY(Response res, co_await process_req(vesk_async_h1::make_tcp_stream(std::move(socket)), std::move(req),
                                                 options_.head_timeout));
  VESK_LOG_INFO(kTarget, "response from:{}", addr_text);
  co_return std::move(res);
}

Task<ZarvyResult<vesk_base::Bytes>> ChunkClient::read_whole(Task<ZarvyResult<Response>> answer) const {
  VESK_CO_TRY(Response res, co_await std::move(answer));
  auto read = co_await vesk_runtime::timeout(options_.body_timeout, res.body.read_all(kMaxSetAnswer));
  if (!read) {
    // A timeout keeps its own code so that callers can tell it from a broken answer; other
    // failures become HTTP errors that carry only the message.
    if (read.error().code() == ZarvyErrorCode::Timeout) {
      VESK_LOG_ERROR(kTarget, "recv chunk timeout.");
      co_return std::move(read).error();
    }
    VESK_LOG_ERROR(kTarget, "receive bytes error, msg:{}", read.error().to_string());
    co_return vesk_base::error_from_library(vesk_base::ZarvyOriginError::Kind::HttpError, read.error().msg());
  }
  co_return std::move(read).value();
}

// `req` is held by reference across the wait, so it must outlive the task.
Task<ZarvyResult<ChunkSetResp>> ChunkClient::set(ChunkSourceContext ctx, const ChunkSetReq& req) const {
  VESK_CO_TRY(vesk_base::Bytes body, co_await request("set_chunk", std::move(ctx), req));
  // Decoding can fail too: a body shorter than the record gives an error, while extra bytes at its
  // end are ignored.
  co_return vesk_base::clone_from_slice<ChunkSetResp>(body);
}

}  // namespace vesk_chunk_client
