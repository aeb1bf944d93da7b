#include "vesk_wuq/debug/ping.h"

#include <utility>

#include "vesk_base/base/log.h"
#include "vesk_runtime/runtime.h"
#include "vesk_wuq/debug/await.h"

namespace vesk_wuq::debug {

namespace {

constexpr std::string_view kTarget = "vesk_wuq::debug::ping";

// The loop keeps the vport's guard for its whole life; between batches it looks whether the
// stack still exists, and ends once it does not.
Task<void> echo_loop(std::weak_ptr<DebugStack> weak, DatagramTunnelGuard guard) {
  DatagramTunnel& tunnel = guard.tunnel();
  for (;;) {
    ZarvyResult<std::vector<Datagram>> batch = co_await debug_internal::recv_batch(tunnel);
    if (weak.expired()) co_return;
    if (!batch) {
      VESK_LOG_ERROR(kTarget, "ping recv err={}", batch.error().debug_string());
      continue;
    }
    for (Datagram& d : *batch) {
      DatagramOptions options = d.options;
      ZarvyResult<void> sent = tunnel.send_to(d.data, options, d.source.remote, d.source.vport);
      if (!sent) {
        VESK_LOG_ERROR(kTarget, "ping from remote={} vport={} len={} resp err={}", d.source.remote.to_string(),
                       d.source.vport, d.data.size(), sent.error().debug_string());
      } else {
        VESK_LOG_DEBUG(kTarget, "ping from remote={} vport={} len={}", d.source.remote.to_string(), d.source.vport,
                       d.data.size());
      }
    }
  }
}

}  // namespace

PingStub PingStub::create(std::weak_ptr<DebugStack> stack) { return PingStub(std::move(stack)); }

ZarvyResult<void> PingStub::listen() {
  std::shared_ptr<DebugStack> stack = stack_.lock();
  if (!stack) return ZarvyError(ZarvyErrorCode::ErrorState, "stack is gone");
  VESK_TRY(DatagramTunnelGuard guard, stack->datagrams().bind(kVport));
  auto task = vesk_runtime::spawn(echo_loop(stack_, std::move(guard)));
  stop_ = [task]() mutable {
    task.abort();
    (void)task.wait();
  };
  return {};
}

void PingStub::stop() {
  if (auto stop = std::exchange(stop_, nullptr)) stop();
}

}  // namespace vesk_wuq::debug
