#include "vesk_client/testing/wuq_serving_device.h"

#include <chrono>
#include <functional>
#include <string_view>

#include "vesk_async_h1/server.h"
#include "vesk_runtime/runtime.h"
#include "vesk_wuq/stream/async_stream.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_client::testing {
namespace {

using namespace std::chrono_literals;
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyResult;
using vesk_runtime::Task;

// A served stream that keeps what was read from it, request bytes exactly as they came.
class RecordingPooledStream final : public vesk_async_h1::AsyncStream {
 public:
  RecordingPooledStream(vesk_wuq::PooledStream pooled, std::function<void(std::string_view)> seen)
      : pooled_(std::move(pooled)), io_(pooled_.guard()), seen_(std::move(seen)) {}
  Task<ZarvyResult<size_t>> read(vesk_base::MutByteSpan buf) override {
    auto n = co_await io_.read(buf);
    if (n && *n > 0) seen_(std::string_view(reinterpret_cast<const char*>(buf.data()), *n));
    co_return n;
  }
  Task<ZarvyResult<size_t>> write(vesk_base::ByteSpan buf) override { return io_.write(buf); }
  Task<ZarvyResult<void>> flush() override { return io_.flush(); }
  void shutdown() noexcept override { (void)pooled_.shutdown(vesk_wuq::ShutdownHow::Both); }

 private:
  vesk_wuq::PooledStream pooled_;
  vesk_wuq::GuardStream io_;
  std::function<void(std::string_view)> seen_;
};

Task<vesk_async_h1::Response> answer(std::shared_ptr<WuqServingDevice::State> state, vesk_async_h1::Request req) {
  auto body = co_await req.body.read_all(1 << 20);
  vesk_async_h1::Response res(404);
  std::lock_guard lock(state->mu);
  if (req.url.path() == "/chunk_manager/get_chunk" && body && body->size() == 105) {
    vesk_base::ObjectId::Array raw;
    std::copy(body->begin() + 64, body->begin() + 96, raw.begin());
    if (auto it = state->chunks.find(vesk_base::ChunkId(raw)); it != state->chunks.end()) {
      res = vesk_async_h1::Response(200);
      res.set_body(vesk_async_h1::Body::from_string(it->second));
    }
  } else if (req.url.path() == "/file_manager/get_file") {
    res.set_body(vesk_async_h1::Body::from_bytes(state->desc));
  }
  co_return res;
}

}  // namespace

ZarvyResult<std::unique_ptr<WuqServingDevice>> WuqServingDevice::open(uint8_t seed) {
  auto d = std::unique_ptr<WuqServingDevice>(new WuqServingDevice());
  vesk_wuq::testing::TestDevice t = vesk_wuq::testing::secp_device(seed);
  vesk_base::Device device = t.device;
  vesk_base::Endpoint ep(vesk_base::Protocol::Udp, vesk_base::IpAddr::v4({127, 0, 0, 2}), 0);
  ep.set_scope(vesk_base::EndpointScope::StaticWan);
  device.mut_connect_info()->endpoints = {ep};
  vesk_wuq::StackOpenParams params = vesk_wuq::StackOpenParams::create("serving");
  VESK_TRY(d->stack, vesk_wuq::Stack::open(device, t.key, std::move(params)));
  VESK_TRY(d->pool, vesk_wuq::StreamPool::create(d->stack->stream_stack(), 80, {10, 10, 5s, 60s}));
  d->serve_next();
  return d;
}

std::vector<std::string> WuqServingDevice::streams() const {
  std::lock_guard lock(state->mu);
  return state->streams;
}

void WuqServingDevice::serve_next() {
  std::weak_ptr<vesk_wuq::StreamPoolListener> listener = pool->listener();
  auto state_ref = state;
  pool->listener()->next([this_listener = listener, state_ref, self = this](vesk_wuq::PooledStream s) {
    if (!s) return;
    size_t index;
    {
      std::lock_guard lock(state_ref->mu);
      index = state_ref->streams.size();
      state_ref->streams.emplace_back();
    }
    auto conn = std::make_shared<RecordingPooledStream>(std::move(s), [state_ref, index](std::string_view bytes) {
      std::lock_guard lock(state_ref->mu);
      if (state_ref->record) state_ref->streams[index] += bytes;
    });
    vesk_async_h1::RequestHandler handler = [state_ref](vesk_async_h1::Request req) {
      return answer(state_ref, std::move(req));
    };
    (void)vesk_runtime::spawn(vesk_async_h1::accept_with_opts(conn, std::move(handler), {}));
    if (this_listener.lock()) self->serve_next();
  });
}

}  // namespace vesk_client::testing
