/*
 * Routes each UDP box to one handler by command code and bounds the Exchange checks in flight.
 * on_udp_exchange_box takes a slot in verifying_ and hands a job to spawn_; the job runs
 * exchange_holds and, if it passes, on_udp_package_box, which stores the key and picks the
 * handler. on_udp_package_box verifies no signature itself, so a box still to be checked has to
 * enter through on_udp_exchange_box.
 */
#include "vesk_wuq/stack/package_entry.h"

#include "vesk_base/base/log.h"

namespace vesk_wuq {

namespace {
constexpr const char* kTarget = "vesk_wuq::stack";
using protocol::PackageCmdCode;
}  // namespace

std::optional<PackageCmdCode> routing_code(const protocol::PackageBox& box) {
  const protocol::DynamicPackage* p = udp::routing_package(box);
  // Null p covers [Exchange]; the code test covers [Exchange, Exchange]. Neither reaches the
  // switch below, whose default branch would otherwise take them as tunnel packages.
  if (!p || p->cmd_code() == PackageCmdCode::Exchange) return std::nullopt;
  return p->cmd_code();
}

StackPackageEntry::StackPackageEntry(Keystore keystore, DeviceId local, PackageEntryHandlers handlers, Spawn spawn,
                                     size_t max_verifying)
    : keystore_(std::move(keystore)),
      local_(std::move(local)),
      handlers_(std::move(handlers)),
      spawn_(std::move(spawn)),
      max_verifying_(max_verifying) {}

ZarvyResult<void> StackPackageEntry::on_udp_package_box(const udp::UdpPackageBox& u) {
  VESK_LOG_TRACE(kTarget, "{} on_udp_package_box", local_.to_string());
  const protocol::PackageBox& box = u.box;
  // Stored before the handler is called, so the key is already in the keystore while the handler
  // runs.
  if (box.has_exchange()) keystore_.add_key(box.key, box.remote);
  auto code = routing_code(box);
  if (!code) return ZarvyError(ZarvyErrorCode::InvalidInput, "package box without package");
  std::shared_ptr<udp::OnUdpPackageBox> handler;
  switch (*code) {
    case PackageCmdCode::SnCall:
    case PackageCmdCode::SnCallResp:
    case PackageCmdCode::SnCalled:
    case PackageCmdCode::SnCalledResp:
    case PackageCmdCode::SnPing:
    case PackageCmdCode::SnPingResp:
      handler = handlers_.sn_client;
      break;
    case PackageCmdCode::SynProxy:
    case PackageCmdCode::AckProxy:
      handler = handlers_.proxy_manager;
      break;
    // Takes every code not listed above, so a new command meant for another handler needs its own
    // case.
    default:
      handler = handlers_.tunnel_manager;
      break;
  }
  if (!handler) return ZarvyError(ZarvyErrorCode::NotFound, "no handler for package box");
  return handler->on_udp_package_box(u);
}

ZarvyResult<void> StackPackageEntry::on_udp_raw_data(ByteSpan data, const udp::UdpRawDataContext& ctx) {
  if (!handlers_.tunnel_raw_data) return ZarvyError(ZarvyErrorCode::NotFound, "no handler for raw data");
  return handlers_.tunnel_raw_data->on_udp_raw_data(data, ctx);
}

void StackPackageEntry::on_udp_raw_run(std::span<const ByteSpan> datas, const udp::UdpRawDataContext& ctx) {
  if (handlers_.tunnel_raw_data) handlers_.tunnel_raw_data->on_udp_raw_run(datas, ctx);
}

bool StackPackageEntry::exchange_holds(const protocol::PackageBox& box) const {
  // The box must open with an Exchange: front() on an empty list is undefined.
  const auto& ex = box.packages.front().as<protocol::Exchange>();
  if (!ex.verify(local_)) return false;
  // The signature proves only that the signer holds the key of `from_device_desc`: that must
  // be the device the box's key is then stored for.
  auto from = ex.from_device_desc.desc_device_id();
  return from && *from == box.remote;
}

void StackPackageEntry::on_udp_exchange_box(udp::UdpPackageBox box) {
  // fetch_add returns the count before this box, so the slot is taken and tested in one step and
  // two threads cannot both get the last one. With a maximum of 2, a third box reads 2 and gives
  // its slot back.
  if (verifying_.fetch_add(1) >= max_verifying_) {
    verifying_.fetch_sub(1);
    uint64_t held = 0;
    if (verify_log_.allow(keystore_.clock().now(), held)) {
      VESK_LOG_WARN(kTarget, "{} exchg verify busy, drop box from {} ({} more not logged)", box.interface->to_string(), box.from,
                    held);
    }
    return;
  }
  auto self = shared_from_this();
  // std::function needs a copyable callable; sharing the box lets copies of the job share one box.
  auto shared_box = std::make_shared<udp::UdpPackageBox>(std::move(box));
  spawn_([self, shared_box] {
    if (self->exchange_holds(shared_box->box)) {
      (void)self->on_udp_package_box(*shared_box);
    } else {
      VESK_LOG_WARN("vesk_wuq::interface::udp", "{} exchg verify failed, from {}.", shared_box->interface->to_string(),
                    shared_box->from);
    }
    // Released only after the handler has returned, so the handler's time counts against the bound
    // too.
    self->verifying_.fetch_sub(1);
  });
}

}  // namespace vesk_wuq
