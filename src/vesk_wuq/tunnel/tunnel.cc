/*
 * Prints tunnel states and proxy kinds as text, compares tunnel handles by the object they reach,
 * and takes the remote's timestamp out of a handshake's device once that device is shown to be the
 * sender.
 */
#include "vesk_wuq/tunnel/tunnel.h"

namespace vesk_wuq {

std::string TunnelState::to_string() const {
  switch (kind_) {
    case Kind::Connecting:
      return "Connecting";
    case Kind::Active:
      return "Active(" + std::to_string(remote_timestamp_) + ")";
    case Kind::Dead:
      break;
  }
  return "Dead";
}

std::string ProxyType::to_string() const {
  switch (kind_) {
    // None has to return before proxy_ is read, since it holds no device.
    case Kind::None:
      return "None";
    case Kind::Active:
      return "Active(" + proxy_->to_string() + ")";
    case Kind::Passive:
      break;
  }
  return "Passive(" + proxy_->to_string() + ")";
}

// An empty handle equals nothing, not even another empty one.
bool DynamicTunnel::ptr_eq(const DynamicTunnel& other) const {
  return tunnel_ && tunnel_ == other.tunnel_;
}

ZarvyResult<uint64_t> tunnel_internal::handshake_timestamp(const vesk_base::Device& d, const DeviceId& sender,
                                                           std::string_view kind) {
  if (!d.body) return ZarvyError(ZarvyErrorCode::InvalidInput, std::string(kind) + " device without body");
  auto id = d.desc_device_id();
  // A device whose id cannot be had is refused like a mismatch.
  if (!id || *id != sender) {
    return ZarvyError(ZarvyErrorCode::InvalidInput, std::string(kind) + " device is not the sender");
  }
  return d.body->update_time;
}

}  // namespace vesk_wuq
