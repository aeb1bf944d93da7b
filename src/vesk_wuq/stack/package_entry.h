// Where every box a stack receives over UDP enters: a key the box introduces with an Exchange
// is stored, then the box goes whole to the one component that handles its kind, chosen by its
// first package that is not an Exchange (tunnel packages, datagrams and session data to the
// tunnel manager, super-node packages to the super-node client, proxy packages to the proxy
// manager). Raw tunnel data goes to the tunnel manager. A box that opens with an Exchange is
// first verified away from the receive thread, a bounded number at a time.
//
//   PackageEntryHandlers h{tunnel_manager, tunnel_manager, sn_client, proxy_manager};
//   auto entry = std::make_shared<StackPackageEntry>(keystore, local_id, h, run_off_thread);
//   udp_interface->start(entry);
//
// Stateless but for the count of verifications in flight; thread-safe. The handlers guard their
// own state and are called with nothing of the entry held.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "vesk_wuq/history/keystore.h"
#include "vesk_wuq/interface/udp.h"

namespace vesk_wuq {

struct PackageEntryHandlers {
  std::shared_ptr<udp::OnUdpPackageBox> tunnel_manager;
  std::shared_ptr<udp::OnUdpRawData> tunnel_raw_data;
  std::shared_ptr<udp::OnUdpPackageBox> sn_client;
  std::shared_ptr<udp::OnUdpPackageBox> proxy_manager;
};

// The command code a box is routed by: its first package, or the second after an Exchange.
// Nothing for a box of an Exchange alone, or of two Exchanges first.
std::optional<protocol::PackageCmdCode> routing_code(const protocol::PackageBox& box);

class StackPackageEntry : public udp::UdpReceiver, public std::enable_shared_from_this<StackPackageEntry> {
 public:
  // Runs a job away from the receive thread (the runtime's blocking pool in a stack).
  using Spawn = std::function<void(std::function<void()>)>;
  // Exchange checks in flight at most: past it, boxes that open with an Exchange are dropped,
  // so a flood of them costs a bounded share of the CPU.
  static constexpr size_t kDefaultMaxVerifying = 64;

  StackPackageEntry(Keystore keystore, DeviceId local, PackageEntryHandlers handlers, Spawn spawn,
                    size_t max_verifying = kDefaultMaxVerifying);

  const Keystore& keystore() const override { return keystore_; }
  // Stores an Exchange's key, then routes. InvalidInput "package box without package" for a box
  // with no routing code (its key stays stored); NotFound when the handler is missing.
  ZarvyResult<void> on_udp_package_box(const udp::UdpPackageBox& box) override;
  ZarvyResult<void> on_udp_raw_data(ByteSpan data, const udp::UdpRawDataContext& ctx) override;
  void on_udp_raw_run(std::span<const ByteSpan> datas, const udp::UdpRawDataContext& ctx) override;
  // Verifies the leading Exchange (signature, addressee, and that it comes from the device the
  // box names) on `spawn`, then delivers; a box that fails is dropped with a warning.
  void on_udp_exchange_box(udp::UdpPackageBox box) override;

  size_t verifying() const { return verifying_.load(); }

 private:
  bool exchange_holds(const protocol::PackageBox& box) const;

  Keystore keystore_;
  const DeviceId local_;
  const PackageEntryHandlers handlers_;
  const Spawn spawn_;
  const size_t max_verifying_;
  std::atomic<size_t> verifying_{0};
  interface_internal::LogLimiter verify_log_;
};

}  // namespace vesk_wuq
