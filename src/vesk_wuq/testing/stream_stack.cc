/*
 * Puts a StreamManager on top of a loopback tunnel stack so tests can run streams over package
 * tunnels. The fixture sits between the two: session data coming up from the tunnels is recorded
 * and then handed to the manager, while package providers are made here and TCP ones refused.
 * After open, activate brings the tunnel up on both sides, so that streams can start on an active
 * one.
 */
#include "vesk_wuq/testing/stream_stack.h"

#include "vesk_base/testing/eventually.h"
#include "vesk_wuq/stream/carriers.h"
#include "vesk_wuq/stream/package_provider.h"
#include "vesk_wuq/testing/stack_open.h"

namespace vesk_wuq::testing {

std::shared_ptr<StreamLoopback> StreamLoopback::open(uint8_t n, vesk_base::IpAddr ip, StackConfig config) {
  std::shared_ptr<StreamLoopback> s(new StreamLoopback());
  s->config_ = config;
  s->tunnels = LoopbackStack::open(n, ip, config);
  if (!s->tunnels) return nullptr;
  // The manager must exist before the fixture is registered as the tunnels' upper layer, because
  // on_session_data goes straight through `manager`.
  s->manager = std::make_shared<StreamManager>(s);
  s->tunnels->set_stream_upper(s);
  return s;
}

bool StreamLoopback::activate(StreamLoopback& peer) {
  auto g = create_container(peer.tunnels->answer_device().desc);
  // Sending this datagram is what sets the tunnel building in motion; its content plays no part in
  // the checks below.
  if (!(*g)->build_send(datagram(1, 9), peer.tunnels->params(), false)) return false;
  if (!vesk_base::testing::eventually([&] { return (*g)->state().is_active(); })) return false;
  return vesk_base::testing::eventually([&] {
    // Looked up again on each poll, since the peer may have no container for this device yet and
    // container_of then gives null.
    auto back = peer.container_of(local_id());
    return back && (*back)->state().is_active();
  });
}

TunnelGuard StreamLoopback::create_container(const vesk_base::DeviceDesc& remote) {
  TunnelGuard g = tunnels->manager->create_container(remote);
  std::lock_guard lock(mu_);
  // A copy of the guard is kept, so the container stays held after the caller drops its own.
  guards_.push_back(g);
  return g;
}

TunnelGuard StreamLoopback::container_of(const DeviceId& remote) const {
  auto g = tunnels->manager->container_of(remote);
  return g ? *g : nullptr;
}

std::vector<protocol::SessionData> StreamLoopback::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void StreamLoopback::refuse_tcp_ack(const std::shared_ptr<StreamContainer>&, AcceptInterfacePtr,
                                    protocol::TcpAckAckConnection) {}

ZarvyResult<std::shared_ptr<StreamProvider>> StreamLoopback::package_stream(
    const std::shared_ptr<StreamContainer>& stream, const std::shared_ptr<TunnelContainer>& tunnel,
    IncreaseId local_id, IncreaseId remote_id) {
  return PackageStreamProvider::create(stream, tunnel, local_id, remote_id);
}

ZarvyResult<std::shared_ptr<StreamProvider>> StreamLoopback::tcp_stream(const std::shared_ptr<StreamContainer>&,
                                                                        StreamProviderSelector::Tcp) {
  return ZarvyError(ZarvyErrorCode::NotSupport, "no tcp in this fixture");
}

ZarvyResult<OnPackageResult> StreamLoopback::on_session_data(const std::shared_ptr<TunnelContainer>& c,
                                                             const protocol::SessionData& p) {
  {
    // The lock covers only the record, so the manager runs without it and may lead back to methods
    // that take mu_. Recording first means data the manager rejects still shows in received().
    std::lock_guard lock(mu_);
    received_.push_back(p);
  }
  return manager->on_session_data(c, p);
}

ZarvyResult<OnPackageResult> StreamLoopback::on_tcp_syn_connection(const std::shared_ptr<TunnelContainer>& c,
                                                                   const protocol::TcpSynConnection& p) {
  return manager->on_tcp_syn_connection(c, p);
}

}  // namespace vesk_wuq::testing
