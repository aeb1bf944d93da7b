// One ping exchange with one super node over one UDP interface: an SnPing (after an Exchange
// while the key is new) to every super-node endpoint of the interface's IP version, resent under
// a fresh sequence every `resend_interval`, ended by the first answer whose sequence lies within
// the ones sent, by `resend_timeout`, or by stop. Used once; `reset` makes the next one.
//
//   auto s = UdpPingSession::create(stack, gen, params);
//   s->start([](ZarvyResult<PingSessionResp> r) { ... });   // once, when it ends
//   s->on_time_escape(now);                                   // every tick of the client
//
// One lock guards the state; sends and the end callback run with it released.
#pragma once

#include "vesk_wuq/sn/client/call/call.h"

namespace vesk_wuq {

// What an answered session learnt: the endpoints the super node saw, its result, and the super
// node endpoint that answered.
struct PingSessionResp {
  std::vector<vesk_base::Endpoint> end_point_array;
  ZarvyErrorCode result;
  vesk_base::Endpoint from;
};

// Whether `a` comes before `b` in the order of a wrapping sequence counter.
bool seq_before(TempSeq a, TempSeq b);

struct PingSessionParams {
  Duration resend_interval;
  Duration resend_timeout;
  UdpWriter interface;
  std::vector<vesk_base::Endpoint> sn_endpoints;
  Device local_device;
  Device sn_device;
  bool carry_device = true;
};

class UdpPingSession : public std::enable_shared_from_this<UdpPingSession> {
  struct Private {};

 public:
  using Done = std::function<void(ZarvyResult<PingSessionResp>)>;
  enum class State : uint8_t { Init, Running, Responded, Timeout, Stopped };

  static std::shared_ptr<UdpPingSession> create(std::weak_ptr<SnCallStack> stack,
                                                std::shared_ptr<TempSeqGenerator> gen, PingSessionParams params);
  UdpPingSession(Private, std::weak_ptr<SnCallStack> stack, std::shared_ptr<TempSeqGenerator> gen,
                 PingSessionParams params);

  // "UdpSession{sn:<id>, local:<interface>}"
  std::string to_string() const;
  const DeviceId& sn() const { return sn_id_; }
  vesk_base::Endpoint local() const { return params_.interface->local(); }
  State state() const;

  // Starts the session once and sends the first ping; `done` runs once, when it ends. On a
  // session that already ended it runs at once with the same outcome.
  void start(Done done);
  void on_time_escape(uint64_t now);
  void on_udp_ping_resp(const protocol::SnPingResp& resp, const vesk_base::Endpoint& from);
  void stop();
  // A new session like this one in Init; with `device`, announcing it, with `sn_endpoint`,
  // pinging only it.
  std::shared_ptr<UdpPingSession> reset(std::optional<Device> device, std::optional<vesk_base::Endpoint> sn_endpoint) const;

 private:
  void send_ping(TempSeq seq) const;
  ZarvyResult<PingSessionResp> outcome_locked() const;
  void end(std::unique_lock<std::shared_mutex>& lock, State to);

  const std::weak_ptr<SnCallStack> stack_;
  const std::shared_ptr<TempSeqGenerator> gen_;
  const PingSessionParams params_;
  const DeviceId sn_id_;
  mutable std::shared_mutex mutex_;
  State state_ = State::Init;
  TempSeq first_seq_, last_seq_;
  uint64_t start_time_ = 0, last_send_time_ = 0;
  std::optional<PingSessionResp> resp_;
  std::vector<Done> waiters_;
};

}  // namespace vesk_wuq
