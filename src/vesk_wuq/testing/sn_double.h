// A small real super node for tests and for the wuq-sn-double program: one device of its own
// with UDP interfaces bound on loopback (or in a namespace), a key store, and the two services a
// client relies on. SnPing is answered with the source endpoint the double observed; SnCall is
// answered with the callee's device, and the callee is sent an SnCalled that carries the call's
// sequence, ids, send time and caller device, and its payload bytes unchanged. Boxes that open
// with an Exchange are verified and their key stored, and every answer goes out under the
// client's own key.
//
//   auto sn = SnDouble::open(secp_device(9), {Endpoint(Udp, IpAddr::v4({127, 0, 0, 3}), 0)});
//   sn->add_device(callee_device);                 // callees it knows beside those that ping it
//   cache.add_static(sn->id(), sn->device());      // the client must know it
//   sn->set_drop_calls(2);                         // knobs: drop, delay, refuse
//   eventually([&] { return sn->count(PackageCmdCode::SnCall) >= 3; });
//
// Answers go out from the receive thread, or after `delay` from a thread of their own. Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "vesk_wuq/interface/udp.h"
#include "vesk_wuq/stack/package_entry.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq::testing {

class SnDouble : public udp::OnUdpPackageBox, public std::enable_shared_from_this<SnDouble> {
 public:
  struct Logged {
    protocol::PackageCmdCode cmd;
    vesk_base::Endpoint from;
    TempSeq seq;
    DeviceId device;  // the box's remote: who sent it
  };

  // Binds every endpoint (port 0: the system's choice) and starts receiving. The device lists the
  // bound endpoints and is signed.
  static ZarvyResult<std::shared_ptr<SnDouble>> open(TestDevice identity, const std::vector<vesk_base::Endpoint>& listen,
                                                     StackConfig config = {});
  ~SnDouble() override;

  const DeviceId& id() const { return identity_.id; }
  const Device& device() const { return device_; }
  std::vector<vesk_base::Endpoint> endpoints() const;

  // Also answers calls sent as the first box of a TCP connection on `local` (port 0: the
  // system's choice); the bound endpoint.
  ZarvyResult<vesk_base::Endpoint> listen_tcp(const vesk_base::Endpoint& local);
  // What a TCP call gets back: the answer, or one of the faulty answers a client must survive.
  enum class TcpAnswer : uint8_t { Answer, ExchangeOnly, WrongKind, RawData, Silent };
  void set_tcp_answer(TcpAnswer a);

  // A callee the double can answer for, without it having pinged.
  void add_device(const Device& device);
  // Drops the next n calls (or pings) unanswered.
  void set_drop_calls(int n);
  void set_drop_pings(int n);
  // Answers (both kinds) only after this delay.
  void set_delay(std::chrono::milliseconds d);
  // While held, a call is forwarded to its callee but its answer to the caller waits for
  // release_call_answers: the callee's greeting then reaches the caller first.
  void hold_call_answers();
  void release_call_answers();
  // Answers every call with this result code and no callee device.
  void set_refuse(std::optional<ZarvyErrorCode> code);

  std::vector<Logged> log() const;
  // When the latest answer left the double (steady clock).
  std::chrono::steady_clock::time_point last_answer_at() const;
  size_t count(protocol::PackageCmdCode cmd) const;
  // The latest SnCalled made for a callee, whether or not it could be sent: a test hands it to a
  // callee that does not listen for the double.
  std::optional<protocol::SnCalled> last_called() const;

  ZarvyResult<void> on_udp_package_box(const udp::UdpPackageBox& box) override;

 private:
  SnDouble() = default;
  void on_ping(const udp::UdpPackageBox& box, const protocol::SnPing& ping);
  void on_call(const udp::UdpPackageBox& box, const protocol::SnCall& call);
  void send_later(std::shared_ptr<udp::UdpPacketWriter> iface, protocol::PackageBox box, vesk_base::Endpoint to);
  std::optional<protocol::PackageBox> called_box(const Device& callee, const protocol::SnCall& call);
  // The answer to a call from `caller`, after forwarding it to the callee; none when dropped.
  std::optional<protocol::SnCallResp> answer_call(const DeviceId& caller, const vesk_base::Endpoint& from,
                                                  const protocol::SnCall& call);
  void serve_tcp(int fd);

  TestDevice identity_ = secp_device(1);
  Device device_;
  std::unique_ptr<Keystore> keystore_;
  std::shared_ptr<StackPackageEntry> entry_;
  std::vector<std::shared_ptr<udp::Interface>> interfaces_;

  mutable std::mutex mu_;
  std::map<DeviceId, Device> devices_;
  std::map<DeviceId, std::pair<std::shared_ptr<udp::UdpPacketWriter>, vesk_base::Endpoint>> seen_at_;
  std::vector<Logged> log_;
  std::chrono::steady_clock::time_point last_answer_at_{};
  int drop_calls_ = 0;
  int drop_pings_ = 0;
  std::chrono::milliseconds delay_{0};
  std::optional<ZarvyErrorCode> refuse_;
  bool hold_call_answers_ = false;
  struct HeldAnswer {
    std::shared_ptr<udp::UdpPacketWriter> iface;
    protocol::PackageBox box;
    vesk_base::Endpoint to;
  };
  std::vector<HeldAnswer> held_answers_;
  TempSeqGenerator seq_{vesk_base::real_clock()};
  int tcp_fd_ = -1;
  std::thread tcp_thread_;
  // Delayed answers, joined on destruction: a detached one could still be sending while the
  // process exits.
  std::vector<std::thread> later_;
  TcpAnswer tcp_answer_ = TcpAnswer::Answer;
  std::optional<protocol::SnCalled> last_called_;
};

}  // namespace vesk_wuq::testing
