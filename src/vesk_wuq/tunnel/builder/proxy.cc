#include "vesk_wuq/tunnel/builder/proxy.h"

#include <algorithm>

#include "vesk_base/base/log.h"
#include "vesk_base/base/time.h"
#include "vesk_wuq/protocol/common/exchange.h"
#include "vesk_wuq/protocol/common/proxy.h"

namespace vesk_wuq {

namespace {
constexpr const char* kTarget = "vesk_wuq::tunnel::builder::proxy";

// Whether a relay endpoint from a proxy's answer can be greeted from `local`: a UDP endpoint of
// the interface's IP version, on an address a datagram can be sent to. An unspecified address
// would reach this very host, a multicast or broadcast one every host of a network.
bool reachable_relay(const Endpoint& relay, const Endpoint& local) {
  if (!relay.is_udp() || !relay.is_same_ip_version(local) || relay.addr().port() == 0) return false;
  auto o = relay.addr().ip().octets();
  bool all_zero = std::all_of(o.begin(), o.end(), [](uint8_t b) { return b == 0; });
  if (all_zero) return false;
  if (relay.addr().is_ipv4()) {
    bool broadcast = std::all_of(o.begin(), o.end(), [](uint8_t b) { return b == 0xFF; });
    return !broadcast && (o[0] & 0xF0) != 0xE0;
  }
  return o[0] != 0xFF;
}
}  // namespace

// The sending loop, held by its action until it ends. It holds the action weakly: an action
// whose builder is gone has no one to hand an answer to, so its loop ends with it.
struct SynProxyTunnel::Loop {
  std::weak_ptr<SynProxyTunnel> action;
  std::unique_ptr<vesk_base::Alarm> alarm;
  const vesk_base::Clock* clock = nullptr;
  std::mutex mutex;
};

SynProxyTunnel::SynProxyTunnel(Private, std::shared_ptr<TunnelContainer> tunnel, std::weak_ptr<ProxyBuilderStack> stack,
                               std::shared_ptr<udp::UdpPacketWriter> interface, Endpoint cmd_endpoint, ProxyType proxy)
    : tunnel_(std::move(tunnel)),
      stack_(std::move(stack)),
      interface_(std::move(interface)),
      cmd_endpoint_(cmd_endpoint),
      proxy_(std::move(proxy)) {}

SynProxyTunnel::~SynProxyTunnel() = default;

std::string SynProxyTunnel::to_string() const {
  return "SynProxyTunnel{tunnel:" + tunnel_->to_string() + ", proxy:" + proxy_.to_string() + "}";
}

SynProxyTunnel::Kind SynProxyTunnel::kind() const {
  std::shared_lock lock(mutex_);
  return kind_;
}

std::optional<ZarvyError> SynProxyTunnel::canceled() const {
  std::shared_lock lock(mutex_);
  return canceled_;
}

std::shared_ptr<SynUdpTunnel> SynProxyTunnel::greeting() const {
  std::shared_lock lock(mutex_);
  return greeting_;
}

ZarvyResult<size_t> SynProxyTunnel::send_box_to_proxy(const protocol::PackageBox& box) {
  return interface_->send_box_to(protocol::PackageBoxEncodeContext{}, box, cmd_endpoint_);
}

ZarvyResult<void> SynProxyTunnel::syn_proxy(const Device& proxy_device, TempSeq sequence,
                                            std::shared_ptr<const protocol::PackageBox> first_box,
                                            uint64_t remote_timestamp) {
  {
    std::unique_lock lock(mutex_);
    if (kind_ != Kind::Init) {
      VESK_LOG_DEBUG(kTarget, "{} ignore syn proxy for tunnel's not init, seq={}", to_string(), sequence.to_string());
      return ZarvyError(ZarvyErrorCode::ErrorState, "tunnel's not init");
    }
    kind_ = Kind::SynProxy;
    first_box_ = first_box;
    sequence_ = sequence;
  }
  VESK_LOG_INFO(kTarget, "{} begin syn proxy with key {} seq {}", to_string(), first_box->key.mix_key.mix_hash().to_string(),
                sequence.to_string());
  auto stack = stack_.lock();
  if (!stack) return ZarvyError(ZarvyErrorCode::ErrorState, "stack closed");
  VESK_TRY(FoundKey key, stack->keystore().create_key(proxy_device, true));
  protocol::SynProxy syn{0,
                         0,
                         sequence,
                         tunnel_->remote_id(),
                         remote_timestamp,
                         stack->proxy_announce_device(),
                         first_box->key.mix_key};
  protocol::PackageBox box(*proxy_.proxy(), key.key);
  VESK_LOG_TRACE(kTarget, "syn_proxy key={}", key.key.mix_key.mix_hash().to_string());
  if (key.encrypted.is_unconfirmed()) {
    // Built from the SynProxy, so that the SynProxy after it leaves out what the two share.
    protocol::Exchange ex = protocol::Exchange::from(
        syn, vesk_base::system_time_to_zarvy_time(stack->alarms().clock().system_now()), key.encrypted.bytes,
        key.key.mix_key);
    VESK_TRY(ex.sign(stack->signer()));
    box.push(std::move(ex));
  }
  box.push(std::move(syn));

  auto& alarms = stack->alarms();
  auto loop = std::make_shared<Loop>();
  loop->action = shared_from_this();
  loop->clock = &alarms.clock();
  std::weak_ptr<Loop> weak = loop;
  std::lock_guard loop_lock(loop->mutex);
  box_ = std::move(box);
  started_ = alarms.clock().now();
  loop->alarm = alarms.create_alarm([weak] {
    auto l = weak.lock();
    if (!l) return;
    std::lock_guard lock(l->mutex);
    auto action = l->action.lock();
    if (!action) return;
    const auto now = l->clock->now();
    if (action->turn(now)) {
      l->alarm->set(now + action->tunnel_->config().syn_udp_interval);
    } else {
      l->action.reset();
      action->loop_.reset();  // the loop ends: nothing keeps it any more
    }
  });
  loop_ = loop;
  loop->alarm->set(started_);  // the first SynProxy at once
  return {};
}

bool SynProxyTunnel::turn(vesk_base::SteadyTime now) {
  if (now - started_ >= tunnel_->config().udp_connect_timeout) {
    // The proxy never answered: a later contact starts over with a new key and Exchange.
    if (auto stack = stack_.lock()) stack->keystore().reset_peer(*proxy_.proxy());
    return false;
  }
  {
    std::shared_lock lock(mutex_);
    if (kind_ != Kind::SynProxy) {
      VESK_LOG_DEBUG(kTarget, "{} stop send SynProxy with seq {} for not syn proxy", to_string(),
                     sequence_.to_string());
      return false;
    }
  }
  VESK_LOG_DEBUG(kTarget, "{} send SynProxy with seq {}", to_string(), sequence_.to_string());
  (void)send_box_to_proxy(*box_);
  ++sends_;
  return true;
}

ZarvyResult<void> SynProxyTunnel::on_package(const protocol::AckProxy& ack) {
  std::shared_ptr<const protocol::PackageBox> first_box;
  std::optional<EndpointPair> pair;
  {
    std::unique_lock lock(mutex_);
    if (kind_ != Kind::SynProxy) {
      VESK_LOG_DEBUG(kTarget, "{} ignore AckProxy for tunnel's not syn proxy, seq={}", to_string(),
                     ack.seq.to_string());
      return ZarvyError(ZarvyErrorCode::ErrorState, "tunnel's not syn proxy");
    }
    if (ack.seq != sequence_) {
      VESK_LOG_DEBUG(kTarget, "{} ignore AckProxy for expect seq={}, but got {}", to_string(), sequence_.to_string(),
                     ack.seq.to_string());
      return ZarvyError(ZarvyErrorCode::InvalidInput, "sequence mismatch");
    }
    if (!ack.proxy_endpoint) {
      ZarvyError why(ack.err.value_or(ZarvyErrorCode::Failed), "remote ack error code");
      VESK_LOG_DEBUG(kTarget, "{} SynProxy=>Canceled({})", to_string(), why.to_string());
      kind_ = Kind::Canceled;
      canceled_ = why;
      first_box_.reset();
      return ZarvyError(ZarvyErrorCode::InvalidInput, "no proxy endpoint");
    }
    // The endpoint comes from the network: one the interface cannot greet is refused, and the
    // contact goes on as if the answer had not come.
    const Endpoint local = interface_->local();
    if (!reachable_relay(*ack.proxy_endpoint, local)) {
      VESK_LOG_DEBUG(kTarget, "{} ignore AckProxy for invalid proxy endpoint {}", to_string(),
                     ack.proxy_endpoint->to_string());
      return ZarvyError(ZarvyErrorCode::InvalidInput, "invalid proxy endpoint");
    }
    VESK_LOG_INFO(kTarget, "{} SynProxy=>SynTunnel", to_string());
    kind_ = Kind::SynTunnel;
    first_box = std::move(first_box_);
    pair = EndpointPair(local, *ack.proxy_endpoint);
  }
  VESK_TRY(auto created, tunnel_->create_tunnel(*pair, proxy_));
  if (!created.second) return {};
  auto udp_tunnel = created.first.as<udp::Tunnel>();
  auto stack = stack_.lock();
  if (!udp_tunnel || !stack) return ZarvyError(ZarvyErrorCode::ErrorState, "stack closed");
  auto greeting = SynUdpTunnel::create(std::move(udp_tunnel), std::move(first_box), tunnel_->config().syn_udp_interval,
                                       stack->alarms());
  std::unique_lock lock(mutex_);
  greeting_ = std::move(greeting);
  return {};
}

ZarvyResult<std::shared_ptr<ProxyBuilder>> ProxyBuilder::create(std::shared_ptr<TunnelContainer> tunnel,
                                                                std::weak_ptr<ProxyBuilderStack> stack,
                                                                uint64_t remote_timestamp,
                                                                std::shared_ptr<const protocol::PackageBox> first_box) {
  const protocol::DynamicPackage* first = first_box ? udp::routing_package(*first_box) : nullptr;
  const auto* syn = first ? first->get_if<protocol::SynTunnel>() : nullptr;
  if (!syn) return ZarvyError(ZarvyErrorCode::InvalidParam, "first box without SynTunnel");
  // Only an IPv4 interface that has learnt its public endpoint carries proxy traffic: the
  // proxy answers the address it sees.
  std::shared_ptr<udp::UdpPacketWriter> interface;
  if (auto s = stack.lock()) {
    for (const auto& i : s->proxy_udp_interfaces()) {
      if (i.writer && i.writer->local().addr().is_ipv4() && i.outer) {
        interface = i.writer;
        break;
      }
    }
  }
  TempSeq sequence = syn->sequence;
  return std::make_shared<ProxyBuilder>(Private{}, std::move(tunnel), std::move(stack), remote_timestamp,
                                        std::move(first_box), sequence, std::move(interface));
}

ProxyBuilder::ProxyBuilder(Private, std::shared_ptr<TunnelContainer> tunnel, std::weak_ptr<ProxyBuilderStack> stack,
                           uint64_t remote_timestamp, std::shared_ptr<const protocol::PackageBox> first_box,
                           TempSeq sequence, std::shared_ptr<udp::UdpPacketWriter> interface)
    : remote_timestamp_(remote_timestamp),
      interface_(std::move(interface)),
      tunnel_(std::move(tunnel)),
      stack_(std::move(stack)),
      first_box_(std::move(first_box)),
      sequence_(sequence) {}

std::string ProxyBuilder::to_string() const { return "ProxyBuilder{tunnel:" + tunnel_->to_string() + "}"; }

std::vector<std::shared_ptr<SynProxyTunnel>> ProxyBuilder::actions() const {
  std::shared_lock lock(actions_mutex_);
  return actions_;
}

void ProxyBuilder::syn_proxy(ProxyType proxy, std::function<void(ZarvyResult<void>)> done) {
  if (!done) done = [](ZarvyResult<void>) {};
  VESK_LOG_INFO(kTarget, "{} syn proxy {}", to_string(), proxy.to_string());
  ZarvyResult<void> check;
  std::shared_ptr<ProxyBuilderStack> stack;
  if (!interface_) {
    check = ZarvyError(ZarvyErrorCode::ErrorState, "no local interface");
  } else if (!proxy.proxy()) {
    check = ZarvyError(ZarvyErrorCode::InvalidParam, "proxy type without proxy");
  } else if (!(stack = stack_.lock())) {
    check = ZarvyError(ZarvyErrorCode::ErrorState, "stack closed");
  }
  if (!check) {
    VESK_LOG_ERROR(kTarget, "{} syn proxy failed for {}", to_string(), check.error().to_string());
    done(check);
    return;
  }
  auto self = shared_from_this();
  stack->device_cache().get(*proxy.proxy(), [self, proxy, done](std::optional<Device> device) {
    self->start_action(proxy, device, done);
  });
}

void ProxyBuilder::start_action(const ProxyType& proxy, const std::optional<Device>& device,
                                const std::function<void(ZarvyResult<void>)>& done) {
  auto fail = [&](ZarvyError e, bool error_level) {
    if (error_level) {
      VESK_LOG_ERROR(kTarget, "{} syn proxy {} failed for {}", to_string(), proxy.to_string(), e.to_string());
    } else {
      VESK_LOG_DEBUG(kTarget, "{} syn proxy {} failed for {}", to_string(), proxy.to_string(), e.to_string());
    }
    done(std::move(e));
  };
  if (!device) return fail(ZarvyError(ZarvyErrorCode::NotFound, "proxy Device not found"), true);
  // The command endpoint is the first one the proxy lists; one the interface cannot send to
  // makes the proxy unusable from here.
  const auto* info = device->connect_info();
  if (!info || info->endpoints.empty() || !info->endpoints.front().is_udp() ||
      !info->endpoints.front().is_same_ip_version(interface_->local())) {
    return fail(ZarvyError(ZarvyErrorCode::InvalidInput, "proxy without udp command endpoint"), true);
  }
  auto action = std::make_shared<SynProxyTunnel>(SynProxyTunnel::Private{}, tunnel_, stack_, interface_,
                                                 info->endpoints.front(), proxy);
  {
    std::unique_lock lock(actions_mutex_);
    for (const auto& a : actions_) {
      if (a->proxy().proxy() == proxy.proxy()) {
        lock.unlock();
        return fail(ZarvyError(ZarvyErrorCode::AlreadyExists, "action to proxy exists"), false);
      }
    }
    actions_.push_back(action);
  }
  done({});
  // Detached: its outcome is its own state and log.
  (void)action->syn_proxy(*device, sequence_, first_box_, remote_timestamp_);
}

ZarvyResult<void> ProxyBuilder::on_package(const protocol::AckProxy& ack, const DeviceId& from) {
  // The ack's to_peer_id chose this container already; the sender chooses the action.
  std::shared_lock lock(actions_mutex_);
  for (const auto& a : actions_) {
    if (a->proxy().proxy() == from) return a->on_package(ack);
  }
  VESK_LOG_DEBUG(kTarget, "{} ignore AckProxy for action {} not found", to_string(), from.to_string());
  return ZarvyError(ZarvyErrorCode::NotFound, "action not exists");
}

namespace {
// A proxy builder as the connect and accept builders reach it.
class ProxyBuilderAttempt final : public ProxyAttempt {
 public:
  explicit ProxyBuilderAttempt(std::shared_ptr<ProxyBuilder> builder) : builder_(std::move(builder)) {}
  // The kind names the proxy already: the id is what the builders list it by.
  void syn_proxy(ProxyType kind, const DeviceId&, std::function<void(ZarvyResult<void>)> done) override {
    builder_->syn_proxy(std::move(kind), std::move(done));
  }
  ZarvyResult<OnPackageResult> on_package(const protocol::AckProxy& package, const DeviceId& proxy) override {
    VESK_TRY(builder_->on_package(package, proxy));
    return OnPackageResult::Handled;
  }

 private:
  std::shared_ptr<ProxyBuilder> builder_;
};
}  // namespace

std::shared_ptr<ProxyAttempt> ProxyBuilderAttempts::create(const std::shared_ptr<TunnelContainer>& container,
                                                           uint64_t remote_timestamp,
                                                           std::shared_ptr<const protocol::PackageBox> first_box) {
  auto built = ProxyBuilder::create(container, stack_, remote_timestamp, std::move(first_box));
  if (!built) {
    VESK_LOG_ERROR(kTarget, "proxy builder for {} not created for {}", container->to_string(),
                   built.error().to_string());
    return nullptr;
  }
  return std::make_shared<ProxyBuilderAttempt>(std::move(*built));
}

}  // namespace vesk_wuq
