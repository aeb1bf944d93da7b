// The super-node client of one stack: the call side (CallManager) and the ping side
// (PingClients), ticked together, and the receiver of the super-node answers that arrive in UDP
// boxes: call answers go to the call side, ping answers and forwarded calls to the ping side.
//
//   auto sn = ClientManager::create(stack, local_device);
//   entry_handlers.sn_client = sn;                 // the package entry routes super-node boxes here
//   sn->on_time_escape(zarvy_now);                 // every sn_client.timer_interval
//
// The ping side holds no client until a program sets one: its status stays unknown and it
// answers no forwarded call. With an online client a forwarded call is acknowledged to the super
// node and handed to the stack's called side. Thread-safe; no lock is held across a call into
// the other side.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>

#include "vesk_wuq/sn/client/call/call.h"

namespace vesk_wuq {

enum class SnStatus : uint8_t { Online, Offline };

// Stamps the body with `now` (or one past its stored time when that is later, with a warning)
// and signs it anew; on failure the device is left as it was.
ZarvyResult<void> resign_device_body(Device& device, const vesk_base::Signer& signer, uint64_t now);

class PingClient;

class PingClients {
 public:
  PingClients(std::weak_ptr<SnCallStack> stack, Device local_device);

  // "PingClients{local:<id>}"
  std::string to_string() const;
  // The device the set was given: what a call carries while no client is online.
  const Device& local_device() const { return local_device_; }
  // The client that registers this device, if a program set one; the stack sets none.
  std::shared_ptr<PingClient> default_client() const;
  void set_client(std::shared_ptr<PingClient> client);
  // Unknown without a client; else Online or Offline once the client has decided.
  std::optional<SnStatus> status() const;
  void on_time_escape(uint64_t now);
  void on_udp_ping_resp(const protocol::SnPingResp& resp, const vesk_base::Endpoint& from, const UdpWriter& interface);
  // A call forwarded by a super node: acknowledged and handed to the stack's `on_called` only
  // while a client is online at that super node.
  void on_called(const protocol::SnCalled& called, const protocol::PackageBox& box, const vesk_base::Endpoint& from,
                 const UdpWriter& interface);

 private:
  const std::weak_ptr<SnCallStack> stack_;
  const Device local_device_;
  mutable std::shared_mutex mutex_;
  std::shared_ptr<PingClient> client_;
};

class ClientManager final : public udp::OnUdpPackageBox {
  struct Private {};

 public:
  static std::shared_ptr<ClientManager> create(std::weak_ptr<SnCallStack> stack, Device local_device);
  ClientManager(Private, std::weak_ptr<SnCallStack> stack, Device local_device);

  const std::shared_ptr<PingClients>& ping() const { return ping_; }
  const std::shared_ptr<CallManager>& call() const { return call_; }
  // The ping side's tick, then the call side's.
  void on_time_escape(uint64_t now);

  // The packages after a leading Exchange, in box order. InvalidData "unkown package(<kind>)"
  // at the first package of another kind (those before it were handled).
  ZarvyResult<void> on_udp_package_box(const udp::UdpPackageBox& box) override;

 private:
  std::shared_ptr<PingClients> ping_;
  std::shared_ptr<CallManager> call_;
};

}  // namespace vesk_wuq
