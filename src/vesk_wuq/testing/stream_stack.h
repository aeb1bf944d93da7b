// A stack's worth of stream parts over a LoopbackStack, for tests over real UDP tunnels: the
// stream manager, the package stream as carrier, and the package way's handshake fakes standing
// in for the stream builders (testing/stream_handshake.h). The connect builder way is not
// offered: tests bring the tunnel container Active first (`activate`).
//
//   auto a = StreamLoopback::open(1, IpAddr::v4({127, 0, 0, 1}));
//   auto b = StreamLoopback::open(2, IpAddr::v4({127, 0, 0, 2}));
//   ASSERT_TRUE(a->activate(*b));
//   auto listener = b->manager->listen(80);
//   a->manager->connect(80, question, b->tunnels->params(), on_stream);
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "vesk_wuq/stream/manager.h"
#include "vesk_wuq/testing/loopback_stack.h"
#include "vesk_wuq/testing/stream_handshake.h"

namespace vesk_wuq::testing {

class StreamLoopback final : public StreamStack,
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
  StreamBuilderFactory& stream_builders() override { return *handshakes_; }
  StreamCarrierFactory& stream_carriers() override { return *this; }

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
  size_t syn_sent() const { return handshakes_->syn_sent(); }
  size_t builders_asked() const { return handshakes_->builders_asked(); }

  std::shared_ptr<LoopbackStack> tunnels;
  std::shared_ptr<StreamManager> manager;

 private:
  StreamLoopback() = default;
  StackConfig config_;
  IncreaseIdGenerator ids_{1000};
  mutable std::mutex mu_;
  std::vector<TunnelGuard> guards_;
  std::vector<protocol::SessionData> received_;
  std::shared_ptr<PackageHandshakes> handshakes_ = std::make_shared<PackageHandshakes>();
};

}  // namespace vesk_wuq::testing
