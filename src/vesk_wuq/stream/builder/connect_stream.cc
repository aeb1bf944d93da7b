#include "vesk_wuq/stream/builder/connect_stream.h"

#include "vesk_base/base/log.h"
#include "vesk_base/base/time.h"
#include "vesk_wuq/stream/container.h"
#include "vesk_wuq/tunnel/builder/actions.h"

namespace vesk_wuq {

namespace {
constexpr const char* kTarget = "vesk_wuq::tunnel::builder::connect_stream";
using tunnel_internal::endpoints_text;

std::string ids_text(const std::vector<DeviceId>& ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? ", " : "") + ids[i].to_string();
  return s + "]";
}

// The endpoints of the package action: it rides on whatever tunnel the container sends on.
EndpointPair package_pair() {
  const Endpoint any(vesk_base::Protocol::Udp, vesk_base::IpAddr::v4({0, 0, 0, 0}), 0);
  return EndpointPair(any, any);
}

struct Once {
  std::atomic<bool> fired{false};
  bool take() { return !fired.exchange(true); }
};
}  // namespace

std::shared_ptr<StreamConnectBuilder> StreamConnectBuilder::create(std::weak_ptr<TunnelBuilderStack> stack,
                                                                   BuildTunnelParams params,
                                                                   const std::shared_ptr<StreamContainer>& stream,
                                                                   std::shared_ptr<TunnelContainer> container,
                                                                   std::shared_ptr<StreamTcpIo> io) {
  return std::make_shared<StreamConnectBuilder>(Private{}, std::move(stack), std::move(params), stream,
                                                std::move(container), std::move(io), stream->sequence());
}

StreamConnectBuilder::StreamConnectBuilder(Private, std::weak_ptr<TunnelBuilderStack> stack, BuildTunnelParams params,
                                           const std::shared_ptr<StreamContainer>& stream,
                                           std::shared_ptr<TunnelContainer> container,
                                           std::shared_ptr<StreamTcpIo> io, TempSeq sequence)
    : stack_(std::move(stack)),
      params_(std::move(params)),
      stream_(stream),
      container_(std::move(container)),
      io_(std::move(io)),
      sequence_(sequence),
      display_("ConnectStreamBuilder{stream:" + stream->to_string() + "}") {}

std::shared_ptr<TunnelBuilderStack> StreamConnectBuilder::stack(std::shared_ptr<StreamStack>& keep) const {
  auto stream = stream_.lock();
  keep = stream ? stream->stack() : nullptr;
  return keep ? stack_.lock() : nullptr;
}

ZarvyResult<std::shared_ptr<const protocol::PackageBox>> StreamConnectBuilder::first_box(const Device& local) const {
  std::shared_ptr<StreamStack> keep;
  auto s = stack(keep);
  if (!s) return std::shared_ptr<const protocol::PackageBox>();
  Device remote;
  remote.desc = container_->remote_desc();
  VESK_TRY(FoundKey key, s->keystore().create_key(remote, true));
  return first_box(key, local);
}

ZarvyResult<std::shared_ptr<const protocol::PackageBox>> StreamConnectBuilder::first_box(const FoundKey& key,
                                                                                         const Device& local) const {
  std::shared_ptr<StreamStack> keep;
  auto s = stack(keep);
  auto stream = stream_.lock();
  if (!s || !stream) return std::shared_ptr<const protocol::PackageBox>();
  std::optional<protocol::SessionData> syn = stream->syn_session_data();
  if (!syn) return std::shared_ptr<const protocol::PackageBox>();
  auto box = std::make_shared<protocol::PackageBox>(container_->remote_id(), key.key);
  protocol::SynTunnel syn_tunnel{0, 0, container_->remote_id(), syn->syn_info->sequence, local, syn->send_time};
  if (key.encrypted.is_unconfirmed()) {
    protocol::Exchange ex = protocol::Exchange::from(syn_tunnel, key.encrypted.bytes, key.key.mix_key);
    // An unsigned Exchange is refused by every receiver: fail now rather than greet with it.
    VESK_TRY(ex.sign(s->keystore().signer()));
    box->push(std::move(ex));
  }
  box->push(std::move(syn_tunnel));
  box->push(std::move(*syn));
  return std::shared_ptr<const protocol::PackageBox>(std::move(box));
}

void StreamConnectBuilder::follow_stream() {
  auto stream = stream_.lock();
  if (!stream) return on_stream_left_connecting(false);
  // The stream lets its connector (and so this builder) go as it leaves Connecting: the waiter
  // keeps the builder until it has followed.
  auto self = shared_from_this();
  stream->wait_establish([self](ZarvyResult<void> r) { self->on_stream_left_connecting(r.has_value()); });
}

void StreamConnectBuilder::on_stream_left_connecting(bool established) {
  std::map<EndpointPair, std::shared_ptr<ConnectStreamAction>, PairLess> actions;
  std::deque<std::shared_ptr<ConnectStreamAction>> queued;
  std::shared_ptr<PackageStreamAction> package;
  std::shared_ptr<ProxyAttempt> proxy;
  {
    std::lock_guard lock(mutex_);
    if (!connecting_) return;
    connecting_ = false;
    actions.swap(actions_);
    queued.swap(pre_established_);
    package = std::move(package_);
    package_.reset();
    proxy = std::move(proxy_);
    proxy_.reset();
    for (auto& a : alarms_) a->cancel();
  }
  if (established) {
    VESK_LOG_INFO(kTarget, "{} connecting => establish", display_);
  } else {
    VESK_LOG_INFO(kTarget, "{} connecting1 => closed", display_);
  }
  cell_.set(established ? TunnelBuilderState::Establish : TunnelBuilderState::Closed);
}

void StreamConnectBuilder::build() {
  std::shared_ptr<StreamStack> keep;
  auto s = stack(keep);
  if (!s) return;
  start_at_ = s->alarms().clock().now();
  follow_stream();
  auto failed = [this](const ZarvyError& e) {
    // Nothing can greet the remote: the stream fails now instead of at its time-out.
    VESK_LOG_ERROR(kTarget, "{} build failed for first box, err={}", display_, e.to_string());
    if (auto stream = stream_.lock()) (void)stream->cancel_connecting_with(e);
  };
  auto stream = stream_.lock();
  if (!stream || !stream->syn_session_data()) return;  // the stream no longer connects
  Device remote_desc;
  remote_desc.desc = container_->remote_desc();
  auto key = s->keystore().create_key(remote_desc, true);
  if (!key) return failed(key.error());
  VESK_LOG_INFO(kTarget, "{} build with key {}", display_, key->key.to_string());
  // Signed only when a way needs it: a TCP connection greets with an Exchange of its own.
  tunnel_internal::LazyFirstBox lazy(
      [this, found = *key, local = s->announce_device()] { return first_box(found, local); });

  std::optional<Device> remote = s->device_cache().get_inner(container_->remote_id());
  const std::optional<Device> cached = remote;
  if (!remote) remote = params_.remote_desc;
  if (remote) {
    VESK_LOG_INFO(kTarget, "{} explore_endpoint_pair with known remote {}", display_, endpoints_text(*remote));
    const size_t made = explore_endpoint_pair(*remote, lazy, [](const Endpoint& ep) { return ep.is_static_wan(); });
    if (lazy.failed()) return failed(lazy.get().error());
    if (made > 0) return;
  }
  auto boxed = lazy.get();
  if (!boxed) return failed(boxed.error());
  std::shared_ptr<const protocol::PackageBox> box = *boxed;
  if (!box) return;  // the stream no longer connects
  std::optional<DeviceId> sn = nearest_sn(params_, cached, s->known_sn());
  if (!sn) {
    if (!remote) {
      VESK_LOG_WARN(kTarget, "{} no sn and unkown remote", display_);
      return;
    }
    VESK_LOG_INFO(kTarget, "{} explore_endpoint_pair with known remote {} again", display_, endpoints_text(*remote));
    (void)explore_endpoint_pair(*remote, box, [](const Endpoint&) { return true; });
    return;
  }
  call_nearest(*sn, remote, std::move(box));
}

size_t StreamConnectBuilder::explore_endpoint_pair(const Device& remote,
                                                   const std::shared_ptr<const protocol::PackageBox>& box,
                                                   const std::function<bool(const Endpoint&)>& filter) {
  tunnel_internal::LazyFirstBox made(box);
  return explore_endpoint_pair(remote, made, filter);
}

size_t StreamConnectBuilder::explore_endpoint_pair(const Device& remote, tunnel_internal::LazyFirstBox& lazy,
                                                   const std::function<bool(const Endpoint&)>& filter) {
  std::shared_ptr<StreamStack> keep;
  auto s = stack(keep);
  auto stream = stream_.lock();
  const auto* body = remote.connect_info();
  if (!s || !stream || !body) return 0;
  std::vector<std::pair<EndpointPair, std::shared_ptr<ConnectStreamAction>>> made;
  bool new_udp = false;
  bool known_udp = false;
  // Only IPv4 interfaces pair: the accepting side answers over IPv6 too.
  for (const Endpoint& local : s->udp_locals()) {
    if (!local.addr().is_ipv4()) continue;
    for (const Endpoint& ep : body->endpoints) {
      // Endpoints come from the network (a super node's answer): never a group address.
      if (!ep.is_udp() || !ep.is_same_ip_version(local) || !unicast_endpoint(ep) || !filter(ep)) continue;
      auto box = lazy.get();
      if (!box || !*box) break;
      auto created = container_->create_tunnel(EndpointPair(local, ep), ProxyType::none());
      if (!created) continue;
      if (!created->second) {
        // The called side's greeting may have come before the super node's answer and made
        // this tunnel: a package stream must still take the SYN-ACK it goes on sending, or the
        // stream waits for good.
        known_udp = known_udp || created->first.as<udp::Tunnel>() != nullptr;
        continue;
      }
      auto udp_tunnel = created->first.as<udp::Tunnel>();
      if (!udp_tunnel) continue;
      // The greeting goes on by itself until the tunnel leaves Connecting.
      (void)SynUdpTunnel::create(std::move(udp_tunnel), *box, container_->config().syn_udp_interval, s->alarms());
      new_udp = true;
    }
  }
  for (const Endpoint& ep : body->endpoints) {
    if (!ep.is_tcp() || !unicast_endpoint(ep) || !filter(ep)) continue;
    EndpointPair pair(Endpoint::default_tcp(ep), ep);
    auto created = container_->create_tunnel(pair, ProxyType::none());
    if (!created || !created->second) continue;
    auto tcp_tunnel = created->first.as<tcp::Tunnel>();
    if (!tcp_tunnel || !io_) continue;
    made.emplace_back(pair, TcpStreamAction::create(stream, std::move(tcp_tunnel), io_));
  }
  // A package stream for found tunnels only is no new way: the caller still tries the others.
  const bool only_known = known_udp && !new_udp;
  if (only_known) {
    std::lock_guard lock(mutex_);
    new_udp = connecting_ && !package_;
  }
  if (new_udp) {
    auto package = PackageStreamAction::create(stream);
    {
      std::lock_guard lock(mutex_);
      if (connecting_ && !package_) package_ = package;
    }
    package->begin();
    made.emplace_back(package_pair(), package);
  }
  for (auto& [pair, action] : made) (void)add_action(pair, action);
  return made.size() - (only_known && new_udp ? 1 : 0);
}

ZarvyResult<void> StreamConnectBuilder::add_action(EndpointPair pair, std::shared_ptr<ConnectStreamAction> action) {
  {
    std::lock_guard lock(mutex_);
    if (!connecting_) {
      return ZarvyError(ZarvyErrorCode::ErrorState,
                        "accept tcp interface with tcp ack connection in no connecting1 state");
    }
    // A second action for a pair is dropped: its tunnel is being tried already.
    if (!actions_.emplace(pair, action).second) {
      return ZarvyError(ZarvyErrorCode::AlreadyExists, "action on endpoint pair exists");
    }
  }
  std::weak_ptr<StreamConnectBuilder> weak = weak_from_this();
  action->wait_pre_establish([weak, action](ConnectStreamState s) {
    if (auto self = weak.lock()) self->on_pre_establish(action, s);
  });
  return {};
}

void StreamConnectBuilder::on_pre_establish(std::shared_ptr<ConnectStreamAction> action, ConnectStreamState s) {
  if (s != ConnectStreamState::PreEstablish) return;
  {
    std::lock_guard lock(mutex_);
    if (!connecting_) return;
    pre_established_.push_back(action);
    // Only the one that found the queue empty drives it.
    if (pre_established_.size() != 1) return;
  }
  drive(std::move(action));
}

void StreamConnectBuilder::drive(std::shared_ptr<ConnectStreamAction> action) {
  std::weak_ptr<StreamConnectBuilder> weak = weak_from_this();
  action->continue_connect([weak](ZarvyResult<StreamProviderSelector> r) {
    auto self = weak.lock();
    if (!self) return;
    if (r) {
      if (auto stream = self->stream_.lock()) stream->establish_with(std::move(*r), [](ZarvyResult<void>) {});
      return;
    }
    std::shared_ptr<ConnectStreamAction> next;
    {
      std::lock_guard lock(self->mutex_);
      if (!self->connecting_ || self->pre_established_.empty()) return;
      self->pre_established_.pop_front();
      if (self->pre_established_.empty()) return;
      next = self->pre_established_.front();
    }
    self->drive(std::move(next));
  });
}

ZarvyResult<OnPackageResult> StreamConnectBuilder::on_session_data(const protocol::SessionData& package) {
  std::shared_ptr<PackageStreamAction> action;
  {
    std::lock_guard lock(mutex_);
    if (!connecting_) return ZarvyError(ZarvyErrorCode::ErrorState, "got syn ack  in no connecting1 state");
    action = package_;
  }
  if (!action) return ZarvyError(ZarvyErrorCode::ErrorState, "got syn ack while package stream not connecting");
  return action->on_session_data(package);
}

ZarvyResult<OnPackageResult> StreamConnectBuilder::on_tcp_ack_connection(const protocol::TcpAckConnection& package,
                                                                         AcceptInterfacePtr interface) {
  VESK_LOG_DEBUG(kTarget, "{} on package {} from {}", display_, package.to_string(),
                 interface ? interface->to_string() : std::string());
  auto stream = stream_.lock();
  ZarvyResult<void> added = ZarvyError(ZarvyErrorCode::ErrorState,
                                       "accept tcp interface with tcp ack connection in no connecting1 state");
  std::shared_ptr<ReverseTcpStreamAction> action;
  if (interface && (!interface->local().is_same_ip_version(interface->remote()) ||
                    interface->local().protocol() != interface->remote().protocol())) {
    return ZarvyError(ZarvyErrorCode::InvalidInput, "accepted connection's endpoints differ in kind");
  }
  if (stream && interface) {
    // The remote answered our call by connecting back: the connection is one more way, driven
    // like the others once it is registered.
    action = ReverseTcpStreamAction::create(stream, interface->local(), interface->remote(), io_);
    added = add_action(EndpointPair(interface->local(), interface->remote()), action);
  }
  if (!added) {
    VESK_LOG_DEBUG(kTarget, "{} ingore tcp ack connection for not in connecting1", display_);
    return added.error();
  }
  return action->on_tcp_ack_connection(package, std::move(interface));
}

ZarvyResult<OnPackageResult> StreamConnectBuilder::on_package(const protocol::AckProxy& package, const DeviceId& proxy) {
  std::shared_ptr<ProxyAttempt> p;
  {
    std::lock_guard lock(mutex_);
    if (connecting_) p = proxy_;
  }
  return tunnel_internal::to_proxy(p, package, proxy, display_, kTarget);
}

ZarvyResult<void> StreamConnectBuilder::on_called(const protocol::SnCalled& called, const protocol::PackageBox&) {
  std::shared_ptr<StreamStack> keep;
  auto s = stack(keep);
  if (!s) return {};
  auto box = first_box(s->announce_device());
  if (box && *box) create_proxy(device_timestamp(called.peer_info), *box, false);
  return {};
}

void StreamConnectBuilder::create_proxy(uint64_t remote_timestamp,
                                        const std::shared_ptr<const protocol::PackageBox>& box, bool log_not) {
  std::shared_ptr<StreamStack> keep;
  auto s = stack(keep);
  if (!s) return;
  std::lock_guard lock(mutex_);
  if (!connecting_) {
    if (log_not) VESK_LOG_DEBUG(kTarget, "{} ignore proxy builder for not in connecting state", display_);
    return;
  }
  if (proxy_) return;
  proxy_ = tunnel_internal::make_proxy(*s, container_, remote_timestamp, box, display_, kTarget);
}

// ---- super-node calls -----------------------------------------------------------------------

void StreamConnectBuilder::call_nearest(const DeviceId& sn, std::optional<Device>,
                                        std::shared_ptr<const protocol::PackageBox> box) {
  std::shared_ptr<StreamStack> keep;
  auto s = stack(keep);
  auto stream = stream_.lock();
  if (!s || !stream) return;
  VESK_LOG_INFO(kTarget, "{} call nearest sn, sn={}", display_, sn.to_string());
  const Duration limit = keep->stream_config().retry_sn_timeout;
  auto once = std::make_shared<Once>();
  std::weak_ptr<StreamConnectBuilder> weak = weak_from_this();
  auto alarm = s->alarms().create_alarm([weak, once, sn, box] {
    if (!once->take()) return;
    if (auto b = weak.lock()) b->after_nearest(ZarvyError(ZarvyErrorCode::Timeout, "timeout"), sn, true, box);
  });
  alarm->set(s->alarms().clock().now() + limit);
  {
    std::lock_guard lock(mutex_);
    alarms_.push_back(std::move(alarm));
  }
  call_sn({sn}, box, [weak, once, sn, box](ZarvyResult<void> r) {
    if (!once->take()) return;
    if (auto b = weak.lock()) b->after_nearest(std::move(r), sn, false, box);
  });
}

void StreamConnectBuilder::after_nearest(ZarvyResult<void> r, const DeviceId& sn, bool timed_out,
                                         std::shared_ptr<const protocol::PackageBox> box) {
  std::shared_ptr<StreamStack> keep;
  auto s = stack(keep);
  auto stream = stream_.lock();
  if (!s || !stream) return;
  const Duration limit = keep->stream_config().retry_sn_timeout;
  Duration wait = Duration::zero();
  if (timed_out) {
    VESK_LOG_WARN(kTarget, "{} call nearest sn timeout {}", display_, sn.to_string());
  } else if (r) {
    VESK_LOG_INFO(kTarget, "{} call nearest sn finished, sn={}", display_, sn.to_string());
    if (state() == TunnelBuilderState::Establish) return;
    auto since = s->alarms().clock().now() - start_at_;
    if (since < Duration::zero()) since = Duration::zero();
    wait = since >= limit ? Duration::zero() : std::chrono::duration_cast<Duration>(limit - since);
  } else if (r.error().code() == ZarvyErrorCode::Interrupted) {
    VESK_LOG_INFO(kTarget, "{} call nearest sn canceled, sn={}", display_, sn.to_string());
    return;
  } else {
    VESK_LOG_ERROR(kTarget, "{} call nearest sn failed, sn={}, err={}", display_, sn.to_string(),
                   r.error().to_string());
  }
  if (state() != TunnelBuilderState::Connecting) return;
  std::weak_ptr<StreamConnectBuilder> weak = weak_from_this();
  auto go_on = [weak, sn, box] {
    auto b = weak.lock();
    if (b && b->state() == TunnelBuilderState::Connecting) b->retry(sn, box);
  };
  if (wait == Duration::zero()) return go_on();
  // The stream's end cancels the alarm with the others.
  auto alarm = s->alarms().create_alarm(go_on);
  alarm->set(s->alarms().clock().now() + wait);
  std::lock_guard lock(mutex_);
  if (connecting_) alarms_.push_back(std::move(alarm));
}

void StreamConnectBuilder::retry(const DeviceId& tried, std::shared_ptr<const protocol::PackageBox> box) {
  std::shared_ptr<StreamStack> keep;
  auto s = stack(keep);
  if (!s) return;
  std::vector<DeviceId> list = retry_sn_list(params_, s->known_sn(), tried);
  if (list.empty()) return;
  VESK_LOG_INFO(kTarget, "{} retry sn list call, sn={}", display_, ids_text(list));
  call_sn(std::move(list), std::move(box), [](ZarvyResult<void>) {});
}

void StreamConnectBuilder::call_sn(std::vector<DeviceId> sn_list, std::shared_ptr<const protocol::PackageBox> box,
                                   std::function<void(ZarvyResult<void>)> done) {
  std::shared_ptr<StreamStack> keep;
  auto s = stack(keep);
  if (!s) return done(ZarvyError(ZarvyErrorCode::ErrorState, "stack released"));
  const std::string list_text = ids_text(sn_list);
  std::weak_ptr<StreamConnectBuilder> weak = weak_from_this();
  const std::string text = display_;
  auto run = s->call_sn(container_->remote_id(), sn_list,
                        [box, text, clock = &s->alarms().clock()](const protocol::SnCall& call) -> ZarvyResult<Bytes> {
    VESK_TRY(Bytes payload, encode_call_payload(*box, call, protocol::unix_minute(*clock)));
    VESK_LOG_INFO(kTarget, "{} encode first box to sn call, len: {}, package_box {}", text, payload.size(),
                  box->key.to_string());
    return payload;
  });
  if (!run) {
    VESK_LOG_ERROR(kTarget, "{} call sn failed, sn={}, err={}", display_, list_text, run.error().to_string());
    return done(run.error());
  }
  struct Call {
    Once once;
    std::atomic<bool> responded{false};
    std::function<void(ZarvyResult<void>)> done;
    void finish(ZarvyResult<void> r) {
      if (once.take()) done(std::move(r));
    }
  };
  auto call = std::make_shared<Call>();
  call->done = std::move(done);
  // The stopper: once the builder has left Connecting the answers are no longer wanted.
  cell_.wait_establish([call, text, list_text](ZarvyResult<void>) {
    if (call->once.fired.load()) return;
    VESK_LOG_INFO(kTarget, "{} call sn interrupted, sn={}", text, list_text);
    call->finish(ZarvyError(ZarvyErrorCode::Interrupted, "canceled"));
  });
  // Sessions one by one as they finish; each waiting step holds the loop.
  std::shared_ptr<SnCallRun> sessions = *run;
  auto next = std::make_shared<std::function<void()>>();
  *next = [call, weak, sessions, next_weak = std::weak_ptr<std::function<void()>>(next), list_text, box] {
    sessions->next([call, weak, cont = next_weak.lock(), list_text, box](ZarvyResult<std::optional<SnCallRun::Session>> got) {
      auto b = weak.lock();
      if (!b || call->once.fired.load()) return;
      if (!got || !*got) {
        if (!got)
          VESK_LOG_ERROR(kTarget, "{} call sn failed, sn={}, err={}", b->display_, list_text, got.error().to_string());
        if (call->responded.load()) return call->finish(ZarvyResult<void>());
        VESK_LOG_ERROR(kTarget, "{} call sn session failed, sn={}", b->display_, list_text);
        return call->finish(ZarvyError(ZarvyErrorCode::Failed, "all failed"));
      }
      const SnCallRun::Session& session = **got;
      if (!session.result) {
        VESK_LOG_ERROR(kTarget, "{} call sn session failed, sn={}, err={}", b->display_, session.sn.to_string(),
                       session.result.error().to_string());
      } else {
        VESK_LOG_INFO(kTarget, "{} call sn session responsed, sn={}, endpoints={}", b->display_,
                      session.sn.to_string(), endpoints_text(*session.result));
        const Device& answered = *session.result;
        b->create_proxy(device_timestamp(answered), box, true);
        std::vector<std::pair<ProxyType, DeviceId>> proxies;
        std::shared_ptr<ProxyAttempt> proxy;
        {
          std::shared_ptr<StreamStack> keep;
          if (auto s = b->stack(keep)) proxies = tunnel_internal::answer_proxies(*s, answered);
          std::lock_guard lock(b->mutex_);
          proxy = b->proxy_;
        }
        // The proxies are asked in turn before the answer's endpoints, and the next answer waits.
        tunnel_internal::syn_in_turn(std::move(proxy), std::move(proxies), [call, weak, cont, answered, box] {
          auto b2 = weak.lock();
          if (!b2 || call->once.fired.load()) return;
          call->responded.store(true);
          (void)b2->explore_endpoint_pair(answered, box, [](const Endpoint&) { return true; });
          if (cont && *cont) (*cont)();
        });
        return;
      }
      if (cont && *cont) (*cont)();
    });
  };
  (*next)();
}

}  // namespace vesk_wuq
