#include "vesk_async_h1/client.h"

#include "vesk_base/base/log.h"
#include "vesk_async_h1/client/decode.h"
#include "vesk_async_h1/client/encode.h"
#include "vesk_async_h1/client/lease.h"
#include "vesk_runtime/runtime.h"

namespace vesk_async_h1::client {

namespace {
constexpr char kTarget[] = "vesk_async_h1::client";

// Head and in-memory body go out in one gather write: written apart, a small body would wait
// on the server's delayed ACK of the head.
Task<ZarvyResult<void>> send_request(Encoder& encoder, AsyncStream& stream) {
  VESK_CO_TRY(auto parts, encoder.in_memory_parts());
  if (!parts) {
    VESK_CO_TRY(co_await copy_and_flush(encoder, stream));
    co_return ZarvyResult<void>{};
  }
  VESK_CO_TRY(co_await write_all_vectored(stream, *parts));
  co_return co_await stream.flush();
}
}  // namespace

Task<HttpResult<Response>> connect(std::shared_ptr<AsyncStream> stream, Request request) {
  // Held until the answer's body reader takes the stream over: a failed send shuts it down.
  auto guard = std::make_unique<StreamLease>(stream);
  {
    Encoder encoder(std::move(request));
    if (vesk_base::log::enabled(vesk_base::log::Level::Trace))
      VESK_LOG_TRACE(kTarget, "> {}", encoder.debug_string());
    auto sent = co_await send_request(encoder, *stream);
    if (!sent) co_return HttpError(500, "io::copy failed", std::move(sent).error());
  }
  guard->set_reusable();  // the decoder's own lease decides from here on
  guard.reset();
  auto res = co_await decode(std::move(stream));
  if (res) VESK_LOG_TRACE(kTarget, "< {}", res->debug_string());
  co_return res;
}

}  // namespace vesk_async_h1::client

namespace vesk_async_h1 {

namespace {
constexpr char kHelperTarget[] = "vesk_util::util::async_h1::async_h1_helper";

Task<ZarvyResult<HttpResult<Response>>> connect_wrapped(std::shared_ptr<AsyncStream> stream, Request request) {
  co_return ZarvyResult<HttpResult<Response>>(co_await client::connect(std::move(stream), std::move(request)));
}
}  // namespace

std::string format_duration(std::chrono::steady_clock::duration d) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(d).count();
  auto s = ms / 1000;
  ms %= 1000;
  std::string out;
  if (s) out += std::to_string(s) + "s";
  if (ms) out += (out.empty() ? "" : " ") + std::to_string(ms) + "ms";
  if (out.empty()) out = "0s";
  return out;
}

Task<HttpResult<Response>> connect_timeout(std::shared_ptr<AsyncStream> stream, Request request,
                                           std::chrono::steady_clock::duration dur) {
  auto r = co_await vesk_runtime::timeout(dur, connect_wrapped(stream, std::move(request)));
  if (r) co_return std::move(r).value();
  // The abandoned exchange may have left part of a request or an answer on the stream.
  stream->shutdown();
  std::string msg = "http request timeout! dur=" + format_duration(dur);
  VESK_LOG_ERROR(kHelperTarget, "{}", msg);
  co_return HttpError(504, std::move(msg));
}

}  // namespace vesk_async_h1
