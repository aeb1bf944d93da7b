// links: vesk_wuq vesk_wuq_testing
// The stream manager's routing of handshake and data packages built from arbitrary bytes, on a
// stack listening on vport 80: nothing crashes, a package for no stream is NotFound, and the
// repeated SYNs of a few sequences never make more than one stream each.
#include <cstddef>
#include <cstdint>

#include "vesk_base/base/log.h"
#include "vesk_wuq/testing/stream_stack.h"

using namespace vesk_wuq;

namespace {
struct World {
  std::shared_ptr<testing::StreamLoopback> stack =
      testing::StreamLoopback::open(1, vesk_base::IpAddr::v4({127, 0, 0, 1}));
  testing::TestDevice remote = testing::secp_device(2);
  TunnelGuard tunnel = stack->create_container(remote.device.desc);
  StreamListenerGuard listener = *stack->manager->listen(80);
};

uint32_t take(const uint8_t*& p, const uint8_t* end, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes && p < end; ++i) v = (v << 8) | *p++;
  return v;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  static World w;
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  while (p < end) {
    const uint8_t kind = uint8_t(take(p, end, 1));
    const TempSeq seq(1 + take(p, end, 1) % 8);
    const IncreaseId id(take(p, end, 2));
    const uint16_t vport = (take(p, end, 1) & 1) ? 80 : 81;
    Bytes payload(take(p, end, 1));
    if (kind % 3 == 2) {
      protocol::TcpSynConnection syn{seq, 0, vport, id, w.remote.id, w.remote.device, std::nullopt, payload};
      if (kind & 0x10) syn.reverse_endpoint = std::vector<vesk_base::Endpoint>{};
      auto r = w.stack->manager->on_tcp_syn_connection(w.tunnel->container(), syn);
      if (!syn.reverse_endpoint && (r || r.error().code() != ZarvyErrorCode::InvalidInput)) __builtin_trap();
      continue;
    }
    protocol::SessionData pkg;
    pkg.flags = uint16_t(take(p, end, 2));
    pkg.session_id = id;
    if (kind % 3 == 0) pkg.syn_info = protocol::SessionSynInfo{seq, id, vport};
    if (kind & 0x20) pkg.to_session_id = IncreaseId(take(p, end, 2));
    pkg.payload = std::move(payload);
    auto r = w.stack->manager->on_session_data(w.tunnel->container(), pkg);
    const bool syn = pkg.syn_info && !(pkg.flags & protocol::SessionData::kAck);
    if (!syn && !r && r.error().code() == ZarvyErrorCode::NotFound && w.stack->manager->stream_of_id(id) &&
        !pkg.syn_info)
      __builtin_trap();  // found by id, yet reported as for no stream
  }
  // At most one stream per (remote, sequence) of the eight.
  if (w.listener.listener()->queued() > 8) __builtin_trap();
  return 0;
}
