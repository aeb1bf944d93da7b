// A small real proxy device for tests: one device of its own with a UDP command endpoint on
// loopback (or in a namespace), a key store, and the relay a proxy gives two devices that
// cannot reach each other. A SynProxy is answered with an AckProxy carrying its sequence, its
// target device and the relay endpoint reserved for the pair, or, when refusing, with the
// error code alone. The two ends of one connection send the same sequence and mix key, so that
// pair is what a relay is reserved for. A relay learns its two ends from the first datagrams it
// receives from the addresses the pair's SynProxies came from (a router may give each flow
// a port of its own), then carries every datagram of one end to the other. Anything else
// reaching a relay (a third sender, a sender of another address, an end whose peer has not
// spoken yet) is dropped and counted.
//
//   auto proxy = ProxyDouble::open(secp_device(8), Endpoint(Udp, IpAddr::v4({127, 0, 0, 8}), 0)).value();
//   a.proxies->add_active_proxy(proxy->device());    // the clients must know it
//   proxy->set_refuse(ZarvyErrorCode::Reject);        // knobs: refuse, stay silent
//   eventually([&] { return proxy->relayed() > 0; });
//
// Answers go out from the command endpoint's receive thread; each relay has a thread of its
// own. Thread-safe.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "vesk_wuq/interface/udp.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq::testing {

class ProxyDouble : public udp::UdpReceiver, public std::enable_shared_from_this<ProxyDouble> {
 public:
  struct Logged {
    TempSeq seq;
    DeviceId from;  // the box's remote: who asked
    DeviceId to;    // the device it asked to reach
    vesk_base::Endpoint source;
  };

  // Binds the command endpoint (IPv4; port 0: the system's choice) and starts receiving. The
  // device lists the bound endpoint and is signed. Relays are bound on the same address.
  static ZarvyResult<std::shared_ptr<ProxyDouble>> open(TestDevice identity, const vesk_base::Endpoint& command,
                                                        StackConfig config = {});
  ~ProxyDouble() override;

  const DeviceId& id() const { return identity_.id; }
  const Device& device() const { return device_; }
  vesk_base::Endpoint command_endpoint() const;

  // Present: every SynProxy is answered with this code and no endpoint.
  void set_refuse(std::optional<ZarvyErrorCode> code);
  // Receives and logs SynProxies but answers none.
  void set_silent(bool silent);

  std::vector<Logged> log() const;
  size_t syn_count() const;
  // Relays reserved so far (one per sequence and mix key).
  size_t relay_count() const;
  // Datagrams carried from one end to the other, and datagrams a relay refused.
  size_t relayed() const { return relayed_.load(); }
  size_t dropped() const { return dropped_.load(); }

  // The receiver of the command endpoint. A requester's Exchange is built from its SynProxy and
  // so names the device the SynProxy asks to reach, not the proxy: it is taken when its
  // signature holds under the requester's own device and it names the SynProxy's target.
  const Keystore& keystore() const override { return *keystore_; }
  ZarvyResult<void> on_udp_package_box(const udp::UdpPackageBox& box) override;
  void on_udp_exchange_box(udp::UdpPackageBox box) override;
  ZarvyResult<void> on_udp_raw_data(ByteSpan, const udp::UdpRawDataContext&) override { return {}; }

 private:
  struct Relay;
  ProxyDouble() = default;
  // The relay of the pair, reserved at its first SynProxy; the SynProxy's source is one of its
  // two admitted addresses.
  ZarvyResult<vesk_base::Endpoint> relay_for(const protocol::SynProxy& syn, const vesk_base::Endpoint& source);
  void run_relay(const std::shared_ptr<Relay>& relay);

  TestDevice identity_ = secp_device(1);
  Device device_;
  std::unique_ptr<Keystore> keystore_;
  std::shared_ptr<udp::Interface> interface_;

  mutable std::mutex mu_;
  std::vector<Logged> log_;
  std::map<std::pair<uint32_t, vesk_base::KeyMixHash>, std::shared_ptr<Relay>> relays_;
  std::optional<ZarvyErrorCode> refuse_;
  bool silent_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> relayed_{0};
  std::atomic<size_t> dropped_{0};
};

}  // namespace vesk_wuq::testing
