// The per-endpoint-pair tries of a connect builder. ConnectTcpTunnel starts a TCP tunnel's
// connection and leaves the outcome to the tunnel's state. SynUdpTunnel greets a UDP tunnel's remote
// with the builder's first box, again every `syn_udp_interval`, until the tunnel leaves
// Connecting (its own connect time-out ends it at the latest); on a tunnel already Active under
// another key it only switches the tunnel to the box's key.
//
//   auto action = SynUdpTunnel::create(tunnel, first_box, config.syn_udp_interval, alarms);
//   builder_actions.push_back(action);   // dropping it does not stop the greeting
#pragma once

#include <memory>

#include "vesk_base/base/clock.h"
#include "vesk_wuq/tunnel/builder/builder.h"
#include "vesk_wuq/tunnel/tcp.h"
#include "vesk_wuq/tunnel/udp.h"

namespace vesk_wuq {

class SynUdpTunnel final : public BuildTunnelAction {
  struct Private {};

 public:
  static std::shared_ptr<SynUdpTunnel> create(std::shared_ptr<udp::Tunnel> tunnel,
                                              std::shared_ptr<const protocol::PackageBox> first_box,
                                              Duration interval, vesk_base::AlarmFactory& alarms);
  SynUdpTunnel(Private, std::shared_ptr<udp::Tunnel> tunnel, std::shared_ptr<const protocol::PackageBox> first_box,
               Duration interval);

  // "SynUdpTunnel{tunnel:<udp tunnel>}"
  std::string to_string() const override;
  const Endpoint& local() const override { return tunnel_->local(); }
  const Endpoint& remote() const override { return tunnel_->remote(); }
  // How many times the box went out.
  size_t sends() const { return sends_.load(); }

 private:
  // One pass of the greeting; false once the tunnel has left Connecting.
  bool send_once();

  std::shared_ptr<udp::Tunnel> tunnel_;
  std::shared_ptr<const protocol::PackageBox> first_box_;
  Duration interval_;
  std::atomic<size_t> sends_{0};
  // Keeps the greeting going after the builder dropped the action: the alarm's callback holds it.
  struct Loop;
  std::shared_ptr<Loop> loop_;
};

class ConnectTcpTunnel final : public BuildTunnelAction {
  struct Private {};

 public:
  // Starts the connection; a failure to start is the tunnel's to report through its state.
  static std::shared_ptr<ConnectTcpTunnel> create(std::shared_ptr<tcp::Tunnel> tunnel);
  ConnectTcpTunnel(Private, std::shared_ptr<tcp::Tunnel> tunnel) : tunnel_(std::move(tunnel)) {}

  // "ConnectTunnel{tunnel:<tcp tunnel>}"
  std::string to_string() const override;
  const Endpoint& local() const override { return tunnel_->local(); }
  const Endpoint& remote() const override { return tunnel_->remote(); }

 private:
  std::shared_ptr<tcp::Tunnel> tunnel_;
};

}  // namespace vesk_wuq
