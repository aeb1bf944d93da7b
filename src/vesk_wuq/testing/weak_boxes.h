// A box handler that reaches its target weakly. A test party that is its own package entry's
// handler and also holds that entry would otherwise hold itself: it would never be destroyed,
// and its sockets and receive threads would outlive the test, still running as the process exits.
//
//   entry = std::make_shared<StackPackageEntry>(keystore, id,
//                                               PackageEntryHandlers{nullptr, nullptr, weak_boxes(self), nullptr}, run);
#pragma once

#include <memory>

#include "vesk_wuq/protocol/udp_types.h"

namespace vesk_wuq::testing {

class WeakBoxes final : public udp::OnUdpPackageBox {
 public:
  explicit WeakBoxes(std::weak_ptr<udp::OnUdpPackageBox> to) : to_(std::move(to)) {}
  ZarvyResult<void> on_udp_package_box(const udp::UdpPackageBox& box) override {
    auto to = to_.lock();
    if (!to) return {};
    return to->on_udp_package_box(box);
  }

 private:
  std::weak_ptr<udp::OnUdpPackageBox> to_;
};

inline std::shared_ptr<udp::OnUdpPackageBox> weak_boxes(const std::shared_ptr<udp::OnUdpPackageBox>& to) {
  return std::make_shared<WeakBoxes>(to);
}

}  // namespace vesk_wuq::testing
