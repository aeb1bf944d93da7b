#include "vesk_wuq/testing/stream_stack.h"

#include "vesk_base/testing/eventually.h"
#include "vesk_wuq/stream/carriers.h"

namespace vesk_wuq::testing {

// The package way's connect action: one SYN, then the SYN-ACK moves it to PreEstablish.
class FakeConnectPackage final : public ConnectPackageStream {
 public:
  FakeConnectPackage(std::shared_ptr<StreamContainer> stream, StreamLoopback* owner)
      : stream_(std::move(stream)), owner_(owner) {}

  void begin() override {
    auto syn = stream_->syn_session_data();
    auto tunnel = stream_->tunnel();
    if (!syn || !tunnel) return;
    owner_->syn_sent_++;
    (void)tunnel->send_package(protocol::DynamicPackage(std::move(*syn)), false);
  }
  ZarvyResult<OnPackageResult> on_session_data(const protocol::SessionData& p) override {
    std::vector<std::function<void(ConnectStreamState)>> wake;
    {
      std::lock_guard lock(mu_);
      if (state_ != ConnectStreamState::Connecting1) return OnPackageResult::Handled;
      syn_ack_ = p;
      state_ = ConnectStreamState::PreEstablish;
      wake.swap(waiters_);
    }
    for (auto& w : wake) w(ConnectStreamState::PreEstablish);
    return OnPackageResult::Handled;
  }
  void wait_pre_establish(std::function<void(ConnectStreamState)> done) override {
    ConnectStreamState s;
    {
      std::lock_guard lock(mu_);
      if (state_ == ConnectStreamState::Connecting1) {
        waiters_.push_back(std::move(done));
        return;
      }
      s = state_;
    }
    done(s);
  }
  void continue_connect(SelectorCallback done) override {
    protocol::SessionData syn_ack;
    {
      std::lock_guard lock(mu_);
      syn_ack = *syn_ack_;
    }
    IncreaseId remote = syn_ack.syn_info->from_session_id;
    done(StreamProviderSelector::package(remote, std::move(syn_ack)));
  }

 private:
  std::shared_ptr<StreamContainer> stream_;
  StreamLoopback* owner_;
  std::mutex mu_;
  ConnectStreamState state_ = ConnectStreamState::Connecting1;
  std::optional<protocol::SessionData> syn_ack_;
  std::vector<std::function<void(ConnectStreamState)>> waiters_;
};

namespace {

// The accepting side: confirm sends the SYN-ACK with the answer and establishes.
class FakeAccept final : public AcceptStreamBuilder, public std::enable_shared_from_this<FakeAccept> {
 public:
  explicit FakeAccept(std::weak_ptr<StreamContainer> stream) : stream_(std::move(stream)) {}
  ZarvyResult<OnPackageResult> on_package(const protocol::AckProxy&, const DeviceId&) override {
    return OnPackageResult::Continue;
  }
  TempSeq sequence() const override {
    auto s = stream_.lock();
    return s ? s->sequence() : TempSeq();
  }
  TunnelBuilderState state() const override { return cell_.get(); }
  void wait_establish(EstablishCallback done) override { cell_.wait_establish(std::move(done)); }

  void confirm(Bytes answer, std::function<void(ZarvyResult<void>)> done) override {
    auto s = stream_.lock();
    if (!s) return done(ZarvyError(ZarvyErrorCode::ErrorState, "stream gone"));
    auto syn_ack = s->syn_ack_session_data(std::move(answer));
    auto tunnel = s->tunnel();
    if (!syn_ack || !tunnel) return done(ZarvyError(ZarvyErrorCode::ErrorState, "confirm on error state"));
    IncreaseId remote = *syn_ack->to_session_id;
    if (auto r = tunnel->send_package(protocol::DynamicPackage(std::move(*syn_ack)), false); !r)
      return done(r.error());
    s->establish_with(StreamProviderSelector::package(remote, std::nullopt), [self = shared_from_this(), done](ZarvyResult<void> r) {
      self->cell_.set(r ? TunnelBuilderState::Establish : TunnelBuilderState::Closed);
      done(std::move(r));
    });
  }
  // Data before the answer went out: the remote resends.
  ZarvyResult<OnPackageResult> on_session_data(const protocol::SessionData&) override {
    return OnPackageResult::Handled;
  }
  ZarvyResult<OnPackageResult> on_tcp_syn_connection(const protocol::TcpSynConnection&) override {
    return ZarvyError(ZarvyErrorCode::NotSupport, "no tcp in this fixture");
  }
  ZarvyResult<OnPackageResult> on_tcp_syn_connection(const protocol::TcpSynConnection&, AcceptInterfacePtr) override {
    return ZarvyError(ZarvyErrorCode::NotSupport, "no tcp in this fixture");
  }

 private:
  std::weak_ptr<StreamContainer> stream_;
  BuilderStateCell cell_;
};

protocol::Datagram hello() {
  protocol::Datagram d;
  d.to_vport = 9;
  d.data = {1};
  return d;
}

}  // namespace

std::shared_ptr<StreamLoopback> StreamLoopback::open(uint8_t n, vesk_base::IpAddr ip, StackConfig config) {
  std::shared_ptr<StreamLoopback> s(new StreamLoopback());
  s->config_ = config;
  s->tunnels = LoopbackStack::open(n, ip, config);
  if (!s->tunnels) return nullptr;
  s->manager = std::make_shared<StreamManager>(s);
  s->tunnels->set_stream_upper(s);
  return s;
}

bool StreamLoopback::activate(StreamLoopback& peer) {
  auto g = create_container(peer.tunnels->answer_device().desc);
  if (!(*g)->build_send(hello(), peer.tunnels->params(), false)) return false;
  if (!vesk_base::testing::eventually([&] { return (*g)->state().is_active(); })) return false;
  return vesk_base::testing::eventually([&] {
    auto back = peer.container_of(local_id());
    return back && (*back)->state().is_active();
  });
}

TunnelGuard StreamLoopback::create_container(const vesk_base::DeviceDesc& remote) {
  TunnelGuard g = tunnels->manager->create_container(remote);
  std::lock_guard lock(mu_);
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

std::shared_ptr<ConnectStreamBuilder> StreamLoopback::connect_stream_builder(const BuildTunnelParams&,
                                                                             const std::shared_ptr<StreamContainer>&,
                                                                             const std::shared_ptr<TunnelContainer>&) {
  builders_asked_++;
  return nullptr;
}

std::shared_ptr<AcceptStreamBuilder> StreamLoopback::accept_stream_builder(const std::shared_ptr<StreamContainer>& stream,
                                                                           const std::shared_ptr<TunnelContainer>&) {
  return std::make_shared<FakeAccept>(stream);
}

std::shared_ptr<ConnectPackageStream> StreamLoopback::connect_package_stream(
    const std::shared_ptr<StreamContainer>& stream) {
  return std::make_shared<FakeConnectPackage>(stream, this);
}

std::shared_ptr<ConnectTcpStream> StreamLoopback::connect_tcp_stream(const std::shared_ptr<StreamContainer>&,
                                                                     const DynamicTunnel&) {
  return nullptr;
}

std::shared_ptr<AcceptReverseTcpStream> StreamLoopback::accept_reverse_tcp_stream(
    const std::shared_ptr<StreamContainer>&, const vesk_base::Endpoint&, const vesk_base::Endpoint&) {
  return nullptr;
}

ZarvyResult<std::shared_ptr<StreamProvider>> StreamLoopback::package_stream(
    const std::shared_ptr<StreamContainer>& stream, const std::shared_ptr<TunnelContainer>& tunnel,
    IncreaseId local_id, IncreaseId remote_id) {
  return DefaultStreamCarriers().package_stream(stream, tunnel, local_id, remote_id);
}

ZarvyResult<std::shared_ptr<StreamProvider>> StreamLoopback::tcp_stream(const std::shared_ptr<StreamContainer>&,
                                                                        StreamProviderSelector::Tcp) {
  return ZarvyError(ZarvyErrorCode::NotSupport, "no tcp in this fixture");
}

ZarvyResult<OnPackageResult> StreamLoopback::on_session_data(const std::shared_ptr<TunnelContainer>& c,
                                                             const protocol::SessionData& p) {
  {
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
