// links: vesk_wuq
// Datagram fragments of any sequence, index, count and length fed to a bound tunnel. Each
// fragment's bytes are its index, so an assembled datagram must read as its fragments in index
// order (bytes never decreasing); and once every set has expired no byte stays accounted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vesk_base/base/log.h"
#include "vesk_wuq/datagram/manager.h"
#include "wuq_fuzz_common.h"

using namespace vesk_wuq;

namespace {
DeviceId device_id(uint8_t first) {
  vesk_base::ObjectId::Array a;
  a.fill(0x3c);
  a[0] = first;
  return *DeviceId::try_from(vesk_base::ObjectId(a));
}

class NullRoute final : public DatagramRoute {
 public:
  ZarvyResult<void> send_datagram(const protocol::Datagram&, const DeviceId&, bool) override { return {}; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  static const DeviceId remotes[2] = {device_id(0x44), device_id(0x45)};
  wuq_fuzz::FuzzClock clock;
  NullRoute route;
  DatagramConfig config;
  config.fragment_max_bytes = 20000;
  auto manager = DatagramManager::create(config, route, clock);
  auto guard = *manager->bind(3);
  DatagramTunnel& tunnel = guard.tunnel();
  for (size_t i = 0; i + 5 <= size; i += 5) {
    const uint8_t* op = data + i;
    if (op[0] == 0xff) {
      clock.advance(std::chrono::seconds(op[1] % 40));
      tunnel.expired_clear();
      continue;
    }
    protocol::Datagram p;
    p.to_vport = 3;
    p.from_vport = op[0] & 3;
    if (!(op[0] & 0x80)) p.sequence = TempSeq(op[1] & 7);
    p.piece = std::pair<uint8_t, uint8_t>(op[2], op[3]);
    if (op[0] & 0x40) p.piece.reset();
    p.data.assign(op[4] * 8, op[2]);
    (void)tunnel.on_package(p, remotes[(op[0] >> 2) & 1], false);
  }
  if (auto got = tunnel.recv_v(nullptr)) {
    for (const auto& d : *got) {
      if (d.options.sequence && !d.data.empty()) {
        for (size_t k = 1; k < d.data.size(); ++k) {
          if (d.data[k] < d.data[k - 1]) std::abort();
        }
      }
    }
  }
  clock.advance(std::chrono::seconds(31));
  tunnel.expired_clear();
  if (tunnel.fragment_bytes() != 0) std::abort();
  return 0;
}
