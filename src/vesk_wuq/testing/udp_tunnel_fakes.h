// What a UDP tunnel's surroundings record for tests: the boxes and raw data its interface was
// asked to send (at the clock's time, when a clock is given), and what it handed its container
// and reported to it.
//
//   auto writer = std::make_shared<RecordingUdpWriter>();
//   auto container = std::make_shared<RecordingUdpContainer>(remote.id);
//   auto t = udp::Tunnel::create(container, container, writer, remote_ep, ProxyType::none(), clock);
#pragma once

#include <memory>
#include <vector>

#include "vesk_base/base/clock.h"
#include "vesk_wuq/testing/test_devices.h"
#include "vesk_wuq/tunnel/udp.h"

namespace vesk_wuq::testing {

struct RecordingUdpWriter : udp::UdpPacketWriter {
  struct Sent {
    protocol::PackageBox box;
    bool ignore_exchange;
  };
  std::vector<Sent> boxes;
  std::vector<std::pair<Bytes, MixAesKey>> raws;
  // When set: the time of each box sent.
  const vesk_base::Clock* clock = nullptr;
  std::vector<vesk_base::SteadyTime> sent_at;
  vesk_base::Endpoint local() const override {
    return vesk_base::Endpoint(vesk_base::Protocol::Udp, vesk_base::IpAddr::v4({127, 0, 0, 1}), 1000);
  }
  ZarvyResult<size_t> send_box_to(const protocol::PackageBoxEncodeContext& ctx, const protocol::PackageBox& box,
                                  const vesk_base::Endpoint&) override {
    boxes.push_back({box, ctx.ignore_exchange});
    if (clock) sent_at.push_back(clock->now());
    return size_t{1};
  }
  ZarvyResult<size_t> send_raw_data_to(const MixAesKey& key, MutByteSpan data, const vesk_base::Endpoint&) override {
    raws.emplace_back(Bytes(data.begin(), data.end()), key);
    return data.size();
  }
  std::string to_string() const override { return "Writer"; }
  std::vector<protocol::PackageCmdCode> codes(size_t i) const {
    std::vector<protocol::PackageCmdCode> c;
    for (const auto& p : boxes.at(i).box.packages) c.push_back(p.cmd_code());
    return c;
  }
};

struct RecordingUdpContainer : udp::TunnelContainerLink,
                               TunnelOwner,
                               std::enable_shared_from_this<RecordingUdpContainer> {
  TestDevice local = secp_device(2);
  DeviceId remote;
  TunnelContainerConfig cfg;
  explicit RecordingUdpContainer(DeviceId r) : remote(std::move(r)) {}
  std::vector<protocol::PackageCmdCode> handed;
  std::vector<std::pair<TunnelState, TunnelState>> reports;
  std::vector<size_t> handed_at_report;  // how much was handed on when each report came

  const DeviceId& remote_id() const override { return remote; }
  const TunnelContainerConfig& config() const override { return cfg; }
  vesk_base::Device answer_device() const override { return local.device; }
  ZarvyResult<OnPackageResult> on_syn_tunnel(const protocol::SynTunnel&, const udp::UdpPackageBox&) override {
    return hand(protocol::PackageCmdCode::SynTunnel);
  }
  ZarvyResult<OnPackageResult> on_ack_tunnel(const protocol::AckTunnel&, const udp::UdpPackageBox&) override {
    return hand(protocol::PackageCmdCode::AckTunnel);
  }
  ZarvyResult<OnPackageResult> on_datagram(const protocol::Datagram&, const udp::UdpPackageBox&) override {
    return hand(protocol::PackageCmdCode::Datagram);
  }
  ZarvyResult<OnPackageResult> on_session_data(const protocol::SessionData&, const udp::UdpPackageBox&) override {
    return hand(protocol::PackageCmdCode::SessionData);
  }
  ZarvyResult<OnPackageResult> on_tcp_syn_connection(const protocol::TcpSynConnection&,
                                                     const udp::UdpPackageBox&) override {
    return hand(protocol::PackageCmdCode::TcpSynConnection);
  }
  void sync_tunnel_state(const DynamicTunnel&, TunnelState from, TunnelState to) override {
    reports.emplace_back(from, to);
    handed_at_report.push_back(handed.size());
  }
  std::shared_ptr<TunnelOwner> clone_as_tunnel_owner() override { return shared_from_this(); }

  ZarvyResult<OnPackageResult> hand(protocol::PackageCmdCode c) {
    handed.push_back(c);
    return OnPackageResult::Handled;
  }
};

}  // namespace vesk_wuq::testing
