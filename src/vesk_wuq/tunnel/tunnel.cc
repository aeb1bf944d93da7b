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
    case Kind::None:
      return "None";
    case Kind::Active:
      return "Active(" + proxy_->to_string() + ")";
    case Kind::Passive:
      break;
  }
  return "Passive(" + proxy_->to_string() + ")";
}

bool DynamicTunnel::ptr_eq(const DynamicTunnel& other) const {
  return tunnel_ && tunnel_ == other.tunnel_;
}

}  // namespace vesk_wuq
