#include "vesk_wuq/stack/stream_adaptor.h"

#include "vesk_base/base/log.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/stream/container.h"
#include "vesk_wuq/tunnel/container.h"

namespace vesk_wuq {

namespace {
constexpr const char* kTarget = "vesk_wuq::stack::stream_adaptor";

ZarvyError no_builder() { return ZarvyError(ZarvyErrorCode::NotSupport, "no stream builder in this stack"); }

// A connect action of a stack without handshake builders: it cancels its stream with the reason,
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

class RefusedTcp final : public Refused<ConnectTcpStream> {
 public:
  using Refused::Refused;
};

class RefusedPackage final : public Refused<ConnectPackageStream> {
 public:
  using Refused::Refused;
  void begin() override {}
  ZarvyResult<OnPackageResult> on_session_data(const protocol::SessionData&) override { return no_builder(); }
};

class RefusedReverse final : public Refused<AcceptReverseTcpStream> {
 public:
  RefusedReverse(std::weak_ptr<StreamContainer> stream, vesk_base::Endpoint local)
      : Refused(std::move(stream)), local_(std::move(local)) {}
  const vesk_base::Endpoint& local() const override { return local_; }
  ZarvyResult<OnPackageResult> on_tcp_ack_connection(const protocol::TcpAckConnection&, AcceptInterfacePtr) override {
    return no_builder();
  }

 private:
  vesk_base::Endpoint local_;
};

// The accepting side without a builder: Closed from the start, and a confirm cancels the stream,
// so the application learns at once that its answer goes nowhere.
class RefusedAccept final : public AcceptStreamBuilder {
 public:
  explicit RefusedAccept(std::weak_ptr<StreamContainer> stream) : stream_(std::move(stream)) {
    cell_.set(TunnelBuilderState::Closed);
  }
  ZarvyResult<OnPackageResult> on_package(const protocol::AckProxy&, const DeviceId&) override { return no_builder(); }
  TempSeq sequence() const override {
    auto s = stream_.lock();
    return s ? s->sequence() : TempSeq();
  }
  TunnelBuilderState state() const override { return cell_.get(); }
  void wait_establish(EstablishCallback done) override { cell_.wait_establish(std::move(done)); }
  void confirm(Bytes, std::function<void(ZarvyResult<void>)> done) override {
    if (auto s = stream_.lock()) (void)s->cancel_connecting_with(no_builder());
    done(no_builder());
  }
  ZarvyResult<OnPackageResult> on_session_data(const protocol::SessionData&) override { return no_builder(); }
  ZarvyResult<OnPackageResult> on_tcp_syn_connection(const protocol::TcpSynConnection&) override {
    return no_builder();
  }
  ZarvyResult<OnPackageResult> on_tcp_syn_connection(const protocol::TcpSynConnection&, AcceptInterfacePtr) override {
    return no_builder();
  }

 private:
  std::weak_ptr<StreamContainer> stream_;
  BuilderStateCell cell_;
};

class RefusingBuilders final : public StreamBuilderFactory {
 public:
  // None: the tunnel container then fails the connect with "no stream builder".
  std::shared_ptr<ConnectStreamBuilder> connect_stream_builder(const BuildTunnelParams&,
                                                               const std::shared_ptr<StreamContainer>&,
                                                               const std::shared_ptr<TunnelContainer>&) override {
    return nullptr;
  }
  std::shared_ptr<AcceptStreamBuilder> accept_stream_builder(const std::shared_ptr<StreamContainer>& stream,
                                                             const std::shared_ptr<TunnelContainer>&) override {
    return std::make_shared<RefusedAccept>(stream);
  }
  std::shared_ptr<ConnectPackageStream> connect_package_stream(const std::shared_ptr<StreamContainer>& stream) override {
    return std::make_shared<RefusedPackage>(stream);
  }
  std::shared_ptr<ConnectTcpStream> connect_tcp_stream(const std::shared_ptr<StreamContainer>& stream,
                                                       const DynamicTunnel&) override {
    return std::make_shared<RefusedTcp>(stream);
  }
  std::shared_ptr<AcceptReverseTcpStream> accept_reverse_tcp_stream(const std::shared_ptr<StreamContainer>& stream,
                                                                     const vesk_base::Endpoint& local,
                                                                     const vesk_base::Endpoint&) override {
    return std::make_shared<RefusedReverse>(stream, local);
  }
};

}  // namespace

StackStreams::StackStreams(Stack& stack, std::shared_ptr<StreamBuilderFactory> builders)
    : stack_(stack), builders_(builders ? std::move(builders) : std::make_shared<RefusingBuilders>()) {}

void StackStreams::open(const std::shared_ptr<StreamStack>& self) { manager_ = std::make_shared<StreamManager>(self); }

const DeviceId& StackStreams::local_id() const { return stack_.local_id(); }
const StreamConfig& StackStreams::stream_config() const { return stack_.config().stream; }
vesk_base::AlarmFactory& StackStreams::alarms() const { return stack_.alarms(); }
IncreaseId StackStreams::generate_id() { return stack_.id_generator().generate(); }

TunnelGuard StackStreams::create_container(const vesk_base::DeviceDesc& remote) {
  return stack_.tunnel_manager()->create_container(remote);
}

TunnelGuard StackStreams::container_of(const DeviceId& remote) const {
  auto g = stack_.tunnel_manager()->container_of(remote);
  return g ? *g : nullptr;
}

void StackStreams::device_of(const DeviceId& remote, std::function<void(std::optional<Device>)> done) const {
  stack_.device_cache().get(remote, std::move(done));
}

Device StackStreams::local_device() const { return stack_.local_device(); }

std::vector<TcpListenerEndpoints> StackStreams::tcp_listeners() const {
  std::vector<TcpListenerEndpoints> out;
  for (const auto& l : stack_.tcp_listeners()) out.push_back(TcpListenerEndpoints{l->local(), l->outer()});
  return out;
}

void StackStreams::refuse_tcp_ack(const std::shared_ptr<StreamContainer>& stream, AcceptInterfacePtr interface,
                                  protocol::TcpAckAckConnection answer) {
  if (!interface) return;
  std::weak_ptr<TunnelContainer> tunnel = stream ? stream->tunnel() : nullptr;
  const EndpointPair pair(interface->local(), Endpoint::default_tcp(interface->local()));
  std::vector<protocol::DynamicPackage> packages;
  packages.emplace_back(std::move(answer));
  stack_.tcp_io_->confirm_accept(
      std::move(interface), std::move(packages),
      [tunnel, pair](ZarvyResult<std::shared_ptr<tcp::PackageConnection>> r) {
        if (r) {
          // The refusal is all this connection carries.
          if (*r) (*r)->close();
          return;
        }
        VESK_LOG_DEBUG(kTarget, "refusing tcp ack on {} failed: {}", pair.to_string(), r.error().to_string());
        auto c = tunnel.lock();
        if (!c) return;
        if (auto t = c->tunnel_of(pair)) (*t)->mark_dead((*t)->state());
      });
}

}  // namespace vesk_wuq
