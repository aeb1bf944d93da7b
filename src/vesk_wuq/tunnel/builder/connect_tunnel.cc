#include "vesk_wuq/tunnel/builder/connect_tunnel.h"

#include <algorithm>

#include "vesk_base/base/log.h"
#include "vesk_base/base/time.h"
#include "vesk_wuq/protocol/common/exchange.h"
#include "vesk_wuq/protocol/common/sn.h"
#include "vesk_wuq/tunnel/builder/actions.h"

namespace vesk_wuq {

namespace tunnel_internal {
std::string ids_text(const std::vector<DeviceId>& ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? ", " : "") + ids[i].to_string();
  return s + "]";
}

std::string endpoints_text(const Device& d) {
  std::string s = "[";
  if (const auto* body = d.connect_info()) {
    for (size_t i = 0; i < body->endpoints.size(); ++i) s += (i ? ", " : "") + body->endpoints[i].to_string();
  }
  return s + "]";
}
}  // namespace tunnel_internal

namespace {
using tunnel_internal::endpoints_text;
constexpr const char* kTarget = "vesk_wuq::tunnel::builder::connect_tunnel::builder";
// The payload buffer of one call: the first box must fit in it.
constexpr size_t kCallPayloadLimit = 30720;

using tunnel_internal::ids_text;

// The entry of `list` nearest to `target` by XOR distance, the earlier one on a tie.
std::optional<DeviceId> nearest_of(const std::vector<DeviceId>& list, const DeviceId& target) {
  std::optional<DeviceId> best;
  ByteSpan t = target.as_slice();
  auto closer = [&](const DeviceId& a,
                    const DeviceId& b) {  // a strictly closer than b
    ByteSpan x = a.as_slice(), y = b.as_slice();
    for (size_t i = 0; i < t.size(); ++i) {
      uint8_t da = x[i] ^ t[i], db = y[i] ^ t[i];
      if (da != db) return da < db;
    }
    return false;
  };
  for (const auto& id : list) {
    if (!best || closer(id, *best)) best = id;
  }
  return best;
}

// Calls `done` once, whichever of its callers comes first.
struct Once {
  std::atomic<bool> fired{false};
  bool take() { return !fired.exchange(true); }
};
}  // namespace

std::optional<DeviceId> nearest_sn(const BuildTunnelParams& params, const std::optional<Device>& cached,
                                   const std::vector<DeviceId>& known) {
  const auto remote = vesk_base::device_id(params.remote);
  if (!remote) return std::nullopt;
  const Device* d = cached ? &*cached : (params.remote_desc ? &*params.remote_desc : nullptr);
  if (d && d->connect_info() && !d->connect_info()->sn_list.empty())
    return nearest_of(d->connect_info()->sn_list, *remote);
  if (params.remote_sn && !params.remote_sn->empty()) return nearest_of(*params.remote_sn, *remote);
  return nearest_of(known, *remote);
}

std::vector<DeviceId> retry_sn_list(const BuildTunnelParams& params, const std::vector<DeviceId>& known,
                                    const DeviceId& tried) {
  std::vector<DeviceId> list = params.remote_sn ? *params.remote_sn : known;
  list.erase(std::remove(list.begin(), list.end(), tried), list.end());
  return list;
}

uint64_t device_timestamp(const Device& d) {
  uint64_t body = d.body ? d.body->update_time : 0;
  return std::max(body, d.signs.latest_sign_time());
}

ZarvyResult<Bytes> encode_call_payload(const protocol::PackageBox& box, const protocol::SnCall& call,
                                       uint64_t minute) {
  Bytes buf(kCallPayloadLimit, 0);
  const protocol::FixedValues fixed = call.fixed_values();
  protocol::PackageBoxEncodeContext ctx;
  ctx.prefilled = &fixed;
  ctx.minute = minute;
  VESK_TRY(MutByteSpan rest, protocol::encode_udp_box(box, MutByteSpan(buf.data(), buf.size()), ctx));
  buf.resize(buf.size() - rest.size());
  return buf;
}

std::shared_ptr<ConnectTunnelBuilder> ConnectTunnelBuilder::create(std::weak_ptr<TunnelBuilderStack> stack,
                                                                   std::shared_ptr<TunnelContainer> container,
                                                                   BuildTunnelParams params) {
  auto s = stack.lock();
  vesk_base::SteadyTime now = s ? s->alarms().clock().now() : vesk_base::SteadyTime{};
  TempSeq seq = container->generate_sequence();
  return std::make_shared<ConnectTunnelBuilder>(Private{}, std::move(stack), std::move(container), std::move(params),
                                                seq, now);
}

ConnectTunnelBuilder::ConnectTunnelBuilder(Private, std::weak_ptr<TunnelBuilderStack> stack,
                                           std::shared_ptr<TunnelContainer> container, BuildTunnelParams params,
                                           TempSeq sequence, vesk_base::SteadyTime start_at)
    : stack_(std::move(stack)),
      container_(std::move(container)),
      params_(std::move(params)),
      sequence_(sequence),
      start_at_(start_at) {}

std::string ConnectTunnelBuilder::to_string() const {
  return "ConnectTunnelBuilder{tunnel:" + container_->to_string() + "}";
}

ZarvyResult<std::shared_ptr<const protocol::PackageBox>> ConnectTunnelBuilder::first_box(const Device& local,
                                                                                         uint64_t send_time) const {
  auto s = stack();
  if (!s) return ZarvyError(ZarvyErrorCode::ErrorState, "stack released");
  Device remote;
  remote.desc = container_->remote_desc();
  VESK_TRY(FoundKey key, s->keystore().create_key(remote, true));
  return first_box(key, local, send_time);
}

ZarvyResult<std::shared_ptr<const protocol::PackageBox>> ConnectTunnelBuilder::first_box(const FoundKey& key,
                                                                                         const Device& local,
                                                                                         uint64_t send_time) const {
  auto s = stack();
  if (!s) return ZarvyError(ZarvyErrorCode::ErrorState, "stack released");
  auto box = std::make_shared<protocol::PackageBox>(container_->remote_id(), key.key);
  protocol::SynTunnel syn{0, 0, container_->remote_id(), sequence_, local, send_time};
  if (key.encrypted.is_unconfirmed()) {
    protocol::Exchange ex = protocol::Exchange::from(syn, key.encrypted.bytes, key.key.mix_key);
    // An Exchange without a valid signature is refused by every receiver: fail now rather than
    // greet for seconds with a box nobody takes.
    VESK_TRY(ex.sign(s->keystore().signer()));
    box->push(std::move(ex));
  }
  box->push(std::move(syn));
  return std::shared_ptr<const protocol::PackageBox>(std::move(box));
}

namespace tunnel_internal {

LazyFirstBox::Made LazyFirstBox::get() {
  std::lock_guard lock(mutex_);
  if (!made_) {
    made_.emplace(make_());
    make_ = nullptr;
  }
  return *made_;
}

bool LazyFirstBox::failed() const {
  std::lock_guard lock(mutex_);
  return made_ && !made_->has_value();
}

std::vector<std::shared_ptr<BuildTunnelAction>> greet_pairs(TunnelContainer& container, TunnelBuilderStack& stack,
                                                            const Device& remote, LazyFirstBox& lazy,
                                                            const std::function<bool(const Endpoint&)>& filter,
                                                            bool ipv4_only) {
  std::vector<std::shared_ptr<BuildTunnelAction>> actions;
  const auto* body = remote.connect_info();
  if (!body) return actions;
  for (const Endpoint& local : stack.udp_locals()) {
    if (ipv4_only && !local.addr().is_ipv4()) continue;
    for (const Endpoint& ep : body->endpoints) {
      // Endpoints come from the network (a super node's answer, a call): never a group address.
      if (!ep.is_udp() || !ep.is_same_ip_version(local) || !unicast_endpoint(ep) || !filter(ep)) continue;
      auto box = lazy.get();
      if (!box || !*box) return actions;
      auto created = container.create_tunnel(EndpointPair(local, ep), ProxyType::none());
      if (!created || !created->second) continue;
      auto udp_tunnel = created->first.as<udp::Tunnel>();
      if (!udp_tunnel) continue;
      actions.push_back(
          SynUdpTunnel::create(std::move(udp_tunnel), *box, container.config().syn_udp_interval, stack.alarms()));
    }
  }
  for (const Endpoint& ep : body->endpoints) {
    if (!ep.is_tcp() || !unicast_endpoint(ep) || !filter(ep)) continue;
    auto created = container.create_tunnel(EndpointPair(Endpoint::default_tcp(ep), ep), ProxyType::none());
    if (!created || !created->second) continue;
    auto tcp_tunnel = created->first.as<tcp::Tunnel>();
    if (!tcp_tunnel) continue;
    actions.push_back(ConnectTcpTunnel::create(std::move(tcp_tunnel)));
  }
  return actions;
}

void follow_container(const std::shared_ptr<TunnelContainer>& container, std::shared_ptr<void> holder,
                      BuilderStateCell& cell, std::string text, const char* target, std::function<void()> on_leave) {
  // `holder` keeps the builder: the container lets its builder go as it leaves Connecting, before
  // its waiters run.
  container->wait_active([holder = std::move(holder), &cell, text = std::move(text), target,
                          on_leave = std::move(on_leave)](TunnelState st) {
    on_leave();
    if (st.is_active()) {
      VESK_LOG_INFO(target, "{} connecting=>establish", text);
      cell.set(TunnelBuilderState::Establish);
    } else {
      VESK_LOG_INFO(target, "{} connecting=>dead", text);
      cell.set(TunnelBuilderState::Closed);
    }
  });
}

std::shared_ptr<ProxyAttempt> make_proxy(TunnelBuilderStack& stack, const std::shared_ptr<TunnelContainer>& container,
                                         uint64_t remote_timestamp,
                                         const std::shared_ptr<const protocol::PackageBox>& box,
                                         const std::string& text, const char* target) {
  ProxyAttemptFactory* factory = stack.proxy_attempts();
  if (!factory) {
    VESK_LOG_DEBUG(target, "{} no proxy builder in this stack, proxies skipped", text);
    return nullptr;
  }
  auto proxy = factory->create(container, remote_timestamp, box);
  VESK_LOG_DEBUG(target, "{} create proxy builder", text);
  return proxy;
}

std::vector<std::pair<ProxyType, DeviceId>> answer_proxies(TunnelBuilderStack& stack, const Device& answered) {
  std::vector<std::pair<ProxyType, DeviceId>> proxies;
  for (auto& id : stack.active_proxies()) proxies.emplace_back(ProxyType::active(id), id);
  if (const auto* body = answered.connect_info()) {
    for (auto& id : body->passive_pn_list) proxies.emplace_back(ProxyType::passive(id), id);
  }
  return proxies;
}

std::vector<std::pair<ProxyType, DeviceId>> called_proxies(const std::vector<DeviceId>& active_pn_list,
                                                           const TunnelBuilderStack& stack) {
  std::vector<std::pair<ProxyType, DeviceId>> list;
  for (const auto& id : active_pn_list) list.emplace_back(ProxyType::active(id), id);
  for (const auto& id : stack.passive_proxies()) list.emplace_back(ProxyType::passive(id), id);
  return list;
}

void syn_in_turn(std::shared_ptr<ProxyAttempt> proxy, std::vector<std::pair<ProxyType, DeviceId>> list,
                 std::function<void()> done) {
  if (!proxy || list.empty()) return done();
  auto rest = std::make_shared<std::vector<std::pair<ProxyType, DeviceId>>>(std::move(list));
  // Each pending answer holds the step, and the step only a weak handle on itself.
  auto step = std::make_shared<std::function<void(size_t)>>();
  *step = [proxy, rest, done, weak = std::weak_ptr<std::function<void(size_t)>>(step)](size_t i) {
    if (i >= rest->size()) return done();
    proxy->syn_proxy((*rest)[i].first, (*rest)[i].second, [again = weak.lock(), i](ZarvyResult<void>) {
      if (again) (*again)(i + 1);
    });
  };
  (*step)(0);
}

ZarvyResult<OnPackageResult> to_proxy(const std::shared_ptr<ProxyAttempt>& proxy, const protocol::AckProxy& package,
                                      const DeviceId& from, const std::string& text, const char* target) {
  if (!proxy) {
    ZarvyError e(ZarvyErrorCode::ErrorState, "proxy builder not exists");
    VESK_LOG_DEBUG(target, "{} ignore ack proxy from {} for {}", text, from.to_string(), e.to_string());
    return e;
  }
  return proxy->on_package(package, from);
}

}  // namespace tunnel_internal

std::vector<std::shared_ptr<BuildTunnelAction>> ConnectTunnelBuilder::explore_endpoint_pair(
    const Device& remote, tunnel_internal::LazyFirstBox& box, const std::function<bool(const Endpoint&)>& filter) {
  auto s = stack();
  if (!s) return {};
  // Only IPv4 interfaces pair: the called side greets over IPv6 too.
  return tunnel_internal::greet_pairs(*container_, *s, remote, box, filter, true);
}

std::vector<std::shared_ptr<BuildTunnelAction>> ConnectTunnelBuilder::explore_endpoint_pair(
    const Device& remote, const std::shared_ptr<const protocol::PackageBox>& box,
    const std::function<bool(const Endpoint&)>& filter) {
  tunnel_internal::LazyFirstBox made(box);
  return explore_endpoint_pair(remote, made, filter);
}

void ConnectTunnelBuilder::follow_container() {
  tunnel_internal::follow_container(container_, shared_from_this(), cell_, to_string(), kTarget, [this] {
    std::lock_guard lock(mutex_);
    proxy_.reset();
  });
}

void ConnectTunnelBuilder::build() {
  auto s = stack();
  if (!s) return;
  follow_container();
  auto failed = [this](const ZarvyError& e) {
    VESK_LOG_ERROR(kTarget, "{} build failed for first box, err={}", to_string(), e.to_string());
    cell_.set(TunnelBuilderState::Closed);
  };
  Device remote_desc;
  remote_desc.desc = container_->remote_desc();
  auto key = s->keystore().create_key(remote_desc, true);
  if (!key) return failed(key.error());
  VESK_LOG_INFO(kTarget, "{} build with key {}", to_string(), key->key.to_string());
  // Signed only when a way needs it: a TCP connection greets with an Exchange of its own.
  tunnel_internal::LazyFirstBox lazy(
      [this, found = *key, local = s->announce_device(),
       send_time = vesk_base::system_time_to_zarvy_time(s->alarms().clock().system_now())] {
        return first_box(found, local, send_time);
      });

  std::optional<Device> remote = s->device_cache().get_inner(container_->remote_id());
  const std::optional<Device> cached = remote;
  if (!remote) remote = params_.remote_desc;
  if (remote) {
    VESK_LOG_INFO(kTarget, "{} explore_endpoint_pair with known remote {}", to_string(), endpoints_text(*remote));
    auto actions = explore_endpoint_pair(*remote, lazy, [](const Endpoint& ep) { return ep.is_static_wan(); });
    if (lazy.failed()) return failed(lazy.get().error());
    if (!actions.empty()) {
      std::lock_guard lock(mutex_);
      kept_ = std::move(actions);
      return;
    }
  }
  auto boxed = lazy.get();
  if (!boxed) return failed(boxed.error());
  std::shared_ptr<const protocol::PackageBox> box = *boxed;
  std::optional<DeviceId> sn = nearest_sn(params_, cached, s->known_sn());
  if (!sn) {
    if (!remote) {
      VESK_LOG_WARN(kTarget, "{} no sn and unkown remote", to_string());
      return;
    }
    VESK_LOG_INFO(kTarget, "{} explore_endpoint_pair with known remote {} again", to_string(), endpoints_text(*remote));
    (void)explore_endpoint_pair(*remote, box, [](const Endpoint&) { return true; });
    return;
  }

  VESK_LOG_INFO(kTarget, "{} call nearest sn, sn={}", to_string(), sn->to_string());
  auto once = std::make_shared<Once>();
  std::weak_ptr<ConnectTunnelBuilder> weak = weak_from_this();
  const DeviceId nearest = *sn;
  auto limit = s->alarms().create_alarm([weak, once, nearest, box] {
    if (!once->take()) return;
    if (auto b = weak.lock()) b->after_nearest(ZarvyError(ZarvyErrorCode::Timeout, "timeout"), nearest, true, box);
  });
  limit->set(s->alarms().clock().now() + container_->config().sn_call_timeout);
  {
    std::lock_guard lock(mutex_);
    alarms_.push_back(std::move(limit));
  }
  call_sn({nearest}, box, [weak, once, nearest, box](ZarvyResult<void> r) {
    if (!once->take()) return;
    if (auto b = weak.lock()) b->after_nearest(std::move(r), nearest, false, box);
  });
}

void ConnectTunnelBuilder::after_nearest(ZarvyResult<void> r, const DeviceId& sn, bool timed_out,
                                         std::shared_ptr<const protocol::PackageBox> box) {
  auto s = stack();
  if (!s) return;
  Duration wait = Duration::zero();
  if (timed_out) {
    VESK_LOG_WARN(kTarget, "{} call nearest sn timeout {}", to_string(), sn.to_string());
  } else if (r) {
    VESK_LOG_INFO(kTarget, "{} call nearest sn finished, sn={}", to_string(), sn.to_string());
    if (state() == TunnelBuilderState::Establish) return;
    auto since = s->alarms().clock().now() - start_at_;
    if (since < Duration::zero()) since = Duration::zero();
    const Duration limit = container_->config().sn_call_timeout;
    wait = since >= limit ? Duration::zero() : std::chrono::duration_cast<Duration>(limit - since);
  } else if (r.error().code() == ZarvyErrorCode::Interrupted) {
    VESK_LOG_INFO(kTarget, "{} call nearest sn canceled, sn={}", to_string(), sn.to_string());
    return;
  } else {
    VESK_LOG_ERROR(kTarget, "{} call nearest sn failed, sn={}, err={}", to_string(), sn.to_string(),
                   r.error().to_string());
  }
  // Wait for the tunnel that long; only when the wait runs out does the retry list come.
  if (state() != TunnelBuilderState::Connecting) return;
  auto once = std::make_shared<Once>();
  std::weak_ptr<ConnectTunnelBuilder> weak = weak_from_this();
  auto go_on = [weak, once, sn, box] {
    if (!once->take()) return;
    auto b = weak.lock();
    if (b && b->state() == TunnelBuilderState::Connecting) b->retry(sn, box);
  };
  if (wait == Duration::zero()) {
    go_on();
    return;
  }
  cell_.wait_establish([once](ZarvyResult<void>) { (void)once->take(); });
  auto alarm = s->alarms().create_alarm(go_on);
  alarm->set(s->alarms().clock().now() + wait);
  std::lock_guard lock(mutex_);
  alarms_.push_back(std::move(alarm));
}

void ConnectTunnelBuilder::retry(const DeviceId& tried, std::shared_ptr<const protocol::PackageBox> box) {
  auto s = stack();
  if (!s) return;
  std::vector<DeviceId> list = retry_sn_list(params_, s->known_sn(), tried);
  if (list.empty()) return;
  VESK_LOG_INFO(kTarget, "{} retry sn list call, sn={}", to_string(), ids_text(list));
  call_sn(std::move(list), std::move(box), [](ZarvyResult<void>) {});
}

void ConnectTunnelBuilder::call_sn(std::vector<DeviceId> sn_list, std::shared_ptr<const protocol::PackageBox> box,
                                   std::function<void(ZarvyResult<void>)> done) {
  struct Call {
    Once once;
    std::function<void(ZarvyResult<void>)> done;
    std::atomic<bool> responded{false};
    void finish(ZarvyResult<void> r) {
      if (once.take()) done(std::move(r));
    }
  };
  auto call = std::make_shared<Call>();
  auto self = shared_from_this();
  const std::string list_text = ids_text(sn_list);
  auto s = stack();
  if (!s) return done(ZarvyError(ZarvyErrorCode::ErrorState, "stack released"));
  std::weak_ptr<ConnectTunnelBuilder> weak = self;
  auto run =
      s->call_sn(container_->remote_id(), sn_list,
                 [weak, box, clock = &s->alarms().clock()](const protocol::SnCall& sn_call) -> ZarvyResult<Bytes> {
        VESK_TRY(Bytes payload, encode_call_payload(*box, sn_call, protocol::unix_minute(*clock)));
        if (auto b = weak.lock()) {
          VESK_LOG_INFO(kTarget, "{} encode first box to sn call, len: {}, package_box {}", b->to_string(),
                        payload.size(), box->key.to_string());
        }
        return payload;
      });
  if (!run) {
    VESK_LOG_ERROR(kTarget, "{} call sn failed, sn={}, err={}", to_string(), list_text, run.error().to_string());
    return done(run.error());
  }
  // Takes the sessions one by one as they finish; an answer is handled before the next is taken.
  // Each waiting step holds the loop, and the loop only a weak handle on itself, so it ends with
  // the last step.
  auto next = std::make_shared<std::function<void()>>();
  call->done = std::move(done);
  std::shared_ptr<SnCallRun> sessions = *run;
  *next = [call, weak, sessions, next_weak = std::weak_ptr<std::function<void()>>(next), list_text, box] {
    sessions->next([call, weak, cont = next_weak.lock(), list_text,
                    box](ZarvyResult<std::optional<SnCallRun::Session>> got) {
      auto b = weak.lock();
      if (!b || call->once.fired.load()) return;
      auto ended = [&] {
        if (call->responded.load()) return call->finish(ZarvyResult<void>());
        VESK_LOG_ERROR(kTarget, "{} call sn session failed, sn={}", b->to_string(), list_text);
        call->finish(ZarvyError(ZarvyErrorCode::Failed, "all failed"));
      };
      if (!got) {
        VESK_LOG_ERROR(kTarget, "{} call sn failed, sn={}, err={}", b->to_string(), list_text, got.error().to_string());
        return ended();
      }
      if (!*got) return ended();
      const SnCallRun::Session& session = **got;
      if (!session.result) {
        VESK_LOG_ERROR(kTarget, "{} call sn session failed, sn={}, err={}", b->to_string(), session.sn.to_string(),
                       session.result.error().to_string());
        if (cont && *cont) (*cont)();
        return;
      }
      const Device& answered = *session.result;
      VESK_LOG_INFO(kTarget, "{} call sn session responsed, sn={}, endpoints={}", b->to_string(),
                    session.sn.to_string(), endpoints_text(answered));
      b->create_proxy(device_timestamp(answered), box, true);
      std::vector<std::pair<ProxyType, DeviceId>> proxies;
      if (auto s2 = b->stack()) proxies = tunnel_internal::answer_proxies(*s2, answered);
      Device kept = answered;
      b->syn_proxies(std::move(proxies), [call, weak, cont, kept, box] {
        auto b2 = weak.lock();
        if (!b2 || call->once.fired.load()) return;
        call->responded.store(true);
        (void)b2->explore_endpoint_pair(kept, box, [](const Endpoint&) { return true; });
        if (cont && *cont) (*cont)();
      });
    });
  };

  // The stopper: once the builder has left Connecting the call's answers are no longer wanted.
  cell_.wait_establish([call, weak, list_text](ZarvyResult<void>) {
    if (call->once.fired.load()) return;
    if (auto b = weak.lock()) VESK_LOG_INFO(kTarget, "{} call sn interrupted, sn={}", b->to_string(), list_text);
    call->finish(ZarvyError(ZarvyErrorCode::Interrupted, "canceled"));
  });
  if (call->once.fired.load()) return;
  (*next)();
}

void ConnectTunnelBuilder::create_proxy(uint64_t remote_timestamp,
                                        const std::shared_ptr<const protocol::PackageBox>& box, bool log_not) {
  auto s = stack();
  if (!s) return;
  std::lock_guard lock(mutex_);
  if (state() != TunnelBuilderState::Connecting) {
    if (log_not) VESK_LOG_DEBUG(kTarget, "{} ignore proxy builder for not in connecting state", to_string());
    return;
  }
  if (proxy_) return;
  proxy_ = tunnel_internal::make_proxy(*s, container_, remote_timestamp, box, to_string(), kTarget);
}

void ConnectTunnelBuilder::syn_proxies(std::vector<std::pair<ProxyType, DeviceId>> list, std::function<void()> done) {
  std::shared_ptr<ProxyAttempt> proxy;
  {
    std::lock_guard lock(mutex_);
    proxy = proxy_;
  }
  tunnel_internal::syn_in_turn(std::move(proxy), std::move(list), std::move(done));
}

ZarvyResult<void> ConnectTunnelBuilder::on_called(const protocol::SnCalled& called, const protocol::PackageBox&) {
  auto s = stack();
  if (!s) return {};
  // The remote called us meanwhile: it may be reached through the proxies too.
  auto box = first_box(s->announce_device(), vesk_base::system_time_to_zarvy_time(s->alarms().clock().system_now()));
  if (box) create_proxy(device_timestamp(called.peer_info), *box, false);
  return {};
}

ZarvyResult<OnPackageResult> ConnectTunnelBuilder::on_package(const protocol::AckProxy& package,
                                                              const DeviceId& proxy) {
  std::shared_ptr<ProxyAttempt> p;
  {
    std::lock_guard lock(mutex_);
    if (state() == TunnelBuilderState::Connecting) p = proxy_;
  }
  return tunnel_internal::to_proxy(p, package, proxy, to_string(), kTarget);
}

std::shared_ptr<TunnelBuilder> DefaultConnectTunnelBuilders::create(const std::shared_ptr<TunnelContainer>& container,
                                                                    const BuildTunnelParams& params) {
  return ConnectTunnelBuilder::create(stack_, container, params);
}

void DefaultConnectTunnelBuilders::build(std::shared_ptr<TunnelBuilder> builder) {
  auto b = std::dynamic_pointer_cast<ConnectTunnelBuilder>(builder);
  if (!b) return;
  run_([b] { b->build(); });
}

}  // namespace vesk_wuq
