#include "vesk_wuq/stack/stream_builders.h"

#include "vesk_wuq/stream/builder/accept_stream.h"
#include "vesk_wuq/stream/builder/connect_stream.h"
#include "vesk_wuq/stream/builder/package_stream.h"
#include "vesk_wuq/stream/builder/tcp_stream.h"
#include "vesk_wuq/stream/container.h"

namespace vesk_wuq {

namespace {

ZarvyError no_builder() { return ZarvyError(ZarvyErrorCode::NotSupport, "no stream builder in this stack"); }

// A connect action of a way this stack does not offer: it cancels its stream with the reason,
// then reports that it never reached PreEstablish.
template <class Base>
class Refused : public Base {
 public:
  explicit Refused(std::weak_ptr<StreamContainer> stream) : stream_(std::move(stream)) {}
  void wait_pre_establish(std::function<void(ConnectStreamState)> done) override {
    if (auto s = stream_.lock()) (void)s->cancel_connecting_with(no_builder());
    done(ConnectStreamState::Closed);
  }
  void continue_connect(SelectorCallback done) override { done(no_builder()); }

 private:
  std::weak_ptr<StreamContainer> stream_;
};

}  // namespace

std::shared_ptr<ConnectStreamBuilder> StackStreamBuilders::connect_stream_builder(
    const BuildTunnelParams& params, const std::shared_ptr<StreamContainer>& stream,
    const std::shared_ptr<TunnelContainer>& tunnel) {
  return StreamConnectBuilder::create(tunnel_stack_, params, stream, tunnel, tcp_io_);
}

std::shared_ptr<AcceptStreamBuilder> StackStreamBuilders::accept_stream_builder(
    const std::shared_ptr<StreamContainer>& stream, const std::shared_ptr<TunnelContainer>& tunnel) {
  return StreamAcceptBuilder::create(stream, tunnel, tcp_io_, tunnel_stack_);
}

std::shared_ptr<ConnectPackageStream> StackStreamBuilders::connect_package_stream(
    const std::shared_ptr<StreamContainer>& stream) {
  return PackageStreamAction::create(stream);
}

std::shared_ptr<ConnectTcpStream> StackStreamBuilders::connect_tcp_stream(const std::shared_ptr<StreamContainer>& stream,
                                                                          const DynamicTunnel& tcp_tunnel) {
  auto t = tcp_tunnel.as<tcp::Tunnel>();
  if (!t) return std::make_shared<Refused<ConnectTcpStream>>(stream);
  return TcpStreamAction::create(stream, std::move(t), tcp_io_);
}

std::shared_ptr<AcceptReverseTcpStream> StackStreamBuilders::accept_reverse_tcp_stream(
    const std::shared_ptr<StreamContainer>& stream, const vesk_base::Endpoint& local,
    const vesk_base::Endpoint& remote) {
  return ReverseTcpStreamAction::create(stream, local, remote, tcp_io_);
}

}  // namespace vesk_wuq
