// Keeps the local device registered at one super node: pings it from the stack's UDP
// interfaces, learns from its answers the outer endpoints under which it sees the device, folds
// them into a re-signed local device, records which endpoint pair answered, and reports whether
// the device is online there. The IPv4 side decides online and offline; one IPv6 session runs
// beside it and only learns endpoints.
//
//   auto client = PingClient::create(stack, gen, PingClientTimes{}, local_device, sn_device);
//   client->wait_online([](ZarvyResult<SnStatus> s) { ... });   // the first call starts it
//   client->on_time_escape(now);                                  // every tick of the timer
//
// Nothing in the stack creates one; a program that wants registration builds it. The state and
// the local device have their own locks; sessions, the super-node cache and waiters are reached
// with both released.
#pragma once

#include "vesk_wuq/sn/client/manager.h"
#include "vesk_wuq/sn/client/ping/session.h"

namespace vesk_wuq {

struct PingClientTimes {
  Duration resend_interval = std::chrono::milliseconds(500);
  Duration resend_timeout = std::chrono::seconds(5);
  Duration ping_interval = std::chrono::seconds(25);
};

class PingClient : public std::enable_shared_from_this<PingClient> {
  struct Private {};

 public:
  using Waiter = std::function<void(ZarvyResult<SnStatus>)>;
  enum class V4 : uint8_t { Init, Connecting, Active, Timeout, Stopped };
  enum class ActiveStep : uint8_t { FirstTry, SecondTry, Wait };

  static std::shared_ptr<PingClient> create(std::weak_ptr<SnCallStack> stack, std::shared_ptr<TempSeqGenerator> gen,
                                            PingClientTimes times, Device local_device, Device sn_device);
  PingClient(Private, std::weak_ptr<SnCallStack> stack, std::shared_ptr<TempSeqGenerator> gen, PingClientTimes times,
             Device local_device, Device sn_device);

  // "PingClients{local:<id>, sn:<id>}"
  std::string to_string() const;
  const DeviceId& sn() const { return sn_id_; }
  Device local_device() const;
  V4 v4_state() const;
  std::optional<ActiveStep> active_step() const;

  // Online once an IPv4 session is answered, Offline once every first session failed or a
  // retry did; Interrupted "no bound endpoint" when no IPv4 interface can reach the super node.
  void wait_online(Waiter done);
  // An IPv4 ping that carries the current device, now, when the client is between pings.
  void ping_ipv4_once();
  void on_time_escape(uint64_t now);
  void on_udp_ping_resp(const protocol::SnPingResp& resp, const vesk_base::Endpoint& from, const UdpWriter& interface);

 private:
  using Session = std::shared_ptr<UdpPingSession>;
  void start(std::shared_ptr<SnCallStack> stack);
  void start_session(const Session& s);
  void sync_session_resp(const Session& s, ZarvyResult<PingSessionResp> outcome);
  void sync_ipv4(const Session& s, ZarvyResult<PingSessionResp> outcome);
  void sync_ipv6(const Session& s, ZarvyResult<PingSessionResp> outcome);
  void update_local(const vesk_base::Endpoint& local, const vesk_base::Endpoint& outer);
  static ZarvyResult<SnStatus> status_of(V4 s);

  const std::weak_ptr<SnCallStack> stack_;
  const std::shared_ptr<TempSeqGenerator> gen_;
  const PingClientTimes times_;
  const Device sn_device_;
  const DeviceId sn_id_;
  mutable std::shared_mutex device_mutex_;
  Device local_device_;

  mutable std::shared_mutex mutex_;
  V4 v4_ = V4::Init;
  std::vector<Session> connecting_;
  ActiveStep step_ = ActiveStep::Wait;
  Session v4_session_;  // running (FirstTry, SecondTry) or waiting (Wait)
  uint64_t v4_next_ = 0;
  std::vector<Waiter> waiters_;
  enum class V6 : uint8_t { Init, Running, Wait } v6_ = V6::Init;
  Session v6_session_;
  uint64_t v6_next_ = 0;
};

}  // namespace vesk_wuq
