/*
 * Keeps the encode-side memory of one box, used to decide which shared values a package may omit.
 * A record can be seeded from values both sides know, and devices are kept and compared by id
 * alone. A value that is not omitted replaces the recorded one, so the next package is compared
 * with the latest.
 */
#include "vesk_wuq/protocol/common/merge_context.h"

#include <string>

namespace vesk_wuq::protocol {

std::string_view to_string(SharedName n) {
  switch (n) {
    case SharedName::Sequence: return "sequence";
    case SharedName::Seq: return "seq";
    case SharedName::ToDeviceId: return "to_device_id";
    case SharedName::FromDeviceId: return "from_device_id";
    case SharedName::SnDeviceId: return "sn_device_id";
    case SharedName::SnPeerId: return "sn_peer_id";
    case SharedName::SendTime: return "send_time";
    case SharedName::DeviceDesc: return "device_desc";
    case SharedName::ToPeerInfo: return "to_peer_info";
    case SharedName::MixKey: return "mix_key";
    case SharedName::Result: return "result";
  }
  return "";
}

namespace protocol_internal {
// SharedValues::slot ends in this call with no return after it, so this must not come back.
void fatal_wrong_slot(SharedName n) {
  vesk_fatal("shared field " + std::string(to_string(n)) + " asked for with another value type");
}
}  // namespace protocol_internal

MergeEncode MergeEncode::prefilled(const FixedValues& map, const FixedValues* fixed) {
  MergeEncode e(fixed);
  e.first_ = false;
  auto& r = e.record_;
  r.sequence = map.sequence;
  r.seq = map.seq;
  r.to_device_id = map.to_device_id;
  r.from_device_id = map.from_device_id;
  r.sn_device_id = map.sn_device_id;
  r.sn_peer_id = map.sn_peer_id;
  r.send_time = map.send_time;
  r.mix_key = map.mix_key;
  r.result = map.result;
  // Reduces a device to its id; one whose id cannot be computed leaves the slot empty, so nothing
  // can match it.
  auto recorded = [](const std::optional<Device>& d) -> std::optional<RecordedDevice> {
    if (!d) return std::nullopt;
    auto id = d->desc_device_id();
    if (!id) return std::nullopt;
    return RecordedDevice{*id};
  };
  r.device_desc = recorded(map.device_desc);
  r.to_peer_info = recorded(map.to_peer_info);
  return e;
}

bool MergeEncode::check_device(SharedName n, const std::optional<DeviceId>& id) {
  auto& slot = record_.slot<RecordedDevice>(n);
  if (!id) {
    slot.reset();
    return false;
  }
  // With A recorded in a later package, A gives true; B gives false and is recorded, so a second B
  // gives true.
  if (!first_ && slot && slot->id == *id) return true;
  slot = RecordedDevice{*id};
  return false;
}

}  // namespace vesk_wuq::protocol
