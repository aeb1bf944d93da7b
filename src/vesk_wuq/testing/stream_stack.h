// A stack's worth of stream parts over a LoopbackStack, for tests over real UDP tunnels: the
// stream manager, the package stream as carrier, and handshake objects of the package way
// standing in for the stream builders (the connect action sends the SYN once and takes the
// SYN-ACK; the accept builder answers with the SYN-ACK on confirm). The connect builder way is
// not offered: tests bring the tunnel container Active first (`activate`).
//
//   auto a = StreamLoopback::open(1, IpAddr::v4({127, 0, 0, 1}));
//   auto b = StreamLoopback::open(2, IpAddr::v4({127, 0, 0, 2}));
//   ASSERT_TRUE(a->activate(*b));
//   auto listener = b->manager->listen(80);
//   a->manager->connect(80, question, b->tunnels->params(), on_stream);
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "vesk_wuq/stream/manager.h"
#include "vesk_wuq/testing/loopback_stack.h"

namespace vesk_wuq::testing {

class StreamLoopback final : public StreamStack,
                             public StreamBuilderFactory,
                             public StreamCarrierFactory,
                             public LoopbackStack::StreamUpper,
                             public std::enable_shared_from_this<StreamLoopback> {
 public:
  static std::shared_ptr<StreamLoopback> open(uint8_t n, vesk_base::IpAddr ip, StackConfig config = {});

  // The tunnel container to `peer` Active, both ways.
  bool activate(StreamLoopback& peer);

  // StreamStack.
  const DeviceId& local_id() const override { return tunnels->local_id(); }
  const StreamConfig& stream_config() const override { return config_.stream; }
  vesk_base::AlarmFactory& alarms() const override { return tunnels->alarms(); }
  IncreaseId generate_id() override { return ids_.generate(); }
  TunnelGuard create_container(const vesk_base::DeviceDesc& remote) override;
  TunnelGuard container_of(const DeviceId& remote) const override;
  Device local_device() const override { return tunnels->answer_device(); }
  void device_of(const DeviceId& remote, std::function<void(std::optional<Device>)> done) const override {
    tunnels->device_cache().get(remote, std::move(done));
  }
  std::vector<TcpListenerEndpoints> tcp_listeners() const override { return {}; }
  StreamManager& stream_manager() override { return *manager; }
  void refuse_tcp_ack(const std::shared_ptr<StreamContainer>&, AcceptInterfacePtr,
                      protocol::TcpAckAckConnection answer) override;
  StreamBuilderFactory& stream_builders() override { return *this; }
  StreamCarrierFactory& stream_carriers() override { return *this; }

  // StreamBuilderFactory.
  std::shared_ptr<ConnectStreamBuilder> connect_stream_builder(const BuildTunnelParams&,
                                                               const std::shared_ptr<StreamContainer>&,
                                                               const std::shared_ptr<TunnelContainer>&) override;
  std::shared_ptr<AcceptStreamBuilder> accept_stream_builder(const std::shared_ptr<StreamContainer>& stream,
                                                             const std::shared_ptr<TunnelContainer>& tunnel) override;
  std::shared_ptr<ConnectPackageStream> connect_package_stream(const std::shared_ptr<StreamContainer>& stream) override;
  std::shared_ptr<ConnectTcpStream> connect_tcp_stream(const std::shared_ptr<StreamContainer>&,
                                                       const DynamicTunnel&) override;
  std::shared_ptr<AcceptReverseTcpStream> accept_reverse_tcp_stream(const std::shared_ptr<StreamContainer>&,
                                                                     const vesk_base::Endpoint&,
                                                                     const vesk_base::Endpoint&) override;

  // StreamCarrierFactory.
  ZarvyResult<std::shared_ptr<StreamProvider>> package_stream(const std::shared_ptr<StreamContainer>& stream,
                                                              const std::shared_ptr<TunnelContainer>& tunnel,
                                                              IncreaseId local_id, IncreaseId remote_id) override;
  ZarvyResult<std::shared_ptr<StreamProvider>> tcp_stream(const std::shared_ptr<StreamContainer>&,
                                                          StreamProviderSelector::Tcp) override;

  // LoopbackStack::StreamUpper.
  ZarvyResult<OnPackageResult> on_session_data(const std::shared_ptr<TunnelContainer>& c,
                                               const protocol::SessionData& p) override;
  ZarvyResult<OnPackageResult> on_tcp_syn_connection(const std::shared_ptr<TunnelContainer>& c,
                                                     const protocol::TcpSynConnection& p) override;

  // Every SessionData that arrived, in order.
  std::vector<protocol::SessionData> received() const;
  size_t syn_sent() const { return syn_sent_.load(); }
  size_t builders_asked() const { return builders_asked_.load(); }

  std::shared_ptr<LoopbackStack> tunnels;
  std::shared_ptr<StreamManager> manager;

 private:
  StreamLoopback() = default;
  StackConfig config_;
  IncreaseIdGenerator ids_{1000};
  mutable std::mutex mu_;
  std::vector<TunnelGuard> guards_;
  std::vector<protocol::SessionData> received_;
  std::atomic<size_t> syn_sent_{0};
  std::atomic<size_t> builders_asked_{0};
  friend class FakeConnectPackage;
};

}  // namespace vesk_wuq::testing
