// The call tunnel that carries a session's box to its super node as UDP datagrams: sent when
// the session starts, resent every `resend_interval` until the super node answers or the
// session's `timeout` passes. It builds nothing itself: each send reads the session's current
// box, so a re-key reaches the super node at the next resend.
//
//   auto udp = UdpCall::create(session, stack.udp_interfaces(), sn_device_endpoints);
//   session->add_tunnel(udp);
//
// One lock guards the state; sends and the end callback run with it released.
#pragma once

#include "vesk_wuq/sn/client/call/call.h"

namespace vesk_wuq {

class UdpCall final : public CallTunnel, public std::enable_shared_from_this<UdpCall> {
  struct Private {};

 public:
  static std::shared_ptr<UdpCall> create(std::weak_ptr<CallSession> owner, std::vector<UdpWriter> locals,
                                         std::vector<vesk_base::Endpoint> remotes);
  UdpCall(Private, std::weak_ptr<CallSession> owner, std::vector<UdpWriter> locals,
          std::vector<vesk_base::Endpoint> remotes);

  // "UdpCall{owner:Some(<session>), locals:[..], remotes:[..]}"
  std::string to_string() const override;
  void start(std::function<void(CallOutcome)> done) override;
  void cancel() override;
  void on_time_escape(uint64_t now) override;
  void on_udp_call_resp(const protocol::SnCallResp& resp, const UdpWriter& interface,
                        const vesk_base::Endpoint& from) override;

 private:
  enum class State : uint8_t { Init, Calling, Responsed, Error };
  void send_call() const;
  void end(std::unique_lock<std::shared_mutex>& lock, CallOutcome outcome);

  const std::weak_ptr<CallSession> owner_;
  const std::vector<UdpWriter> locals_;
  const std::vector<vesk_base::Endpoint> remotes_;
  mutable std::shared_mutex mutex_;
  State state_ = State::Init;
  uint64_t start_time_ = 0;
  uint64_t last_send_time_ = 0;
  std::function<void(CallOutcome)> done_;
};

}  // namespace vesk_wuq
