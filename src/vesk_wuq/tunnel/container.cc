#include "vesk_wuq/tunnel/container.h"

#include <algorithm>

#include "vesk_base/base/fatal.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/log_limiter.h"
#include "vesk_base/base/time.h"

namespace vesk_wuq {

namespace {

constexpr const char* kTarget = "vesk_wuq::tunnel::container";
using protocol::PackageCmdCode;

EndpointPair pair_of(const Tunnel& t) { return EndpointPair(t.local(), t.remote()); }

// How many endpoints a caller may ask us to connect back to.
constexpr size_t kMaxReverseEndpoints = 8;

// Every stranger's first box makes a tunnel and its handshake makes it active: in a flood of
// them these lines come a second apart.
vesk_base::LogLimiter g_created_log;
vesk_base::LogLimiter g_active_log;

vesk_base::SteadyTime steady_now(const std::shared_ptr<ContainerStack>& s) {
  return s ? s->alarms().clock().now() : std::chrono::steady_clock::now();
}
}  // namespace

bool unicast_endpoint(const Endpoint& ep) {
  if (ep.addr().port() == 0) return false;
  auto o = ep.addr().ip().octets();
  if (std::all_of(o.begin(), o.end(), [](uint8_t b) { return b == 0; })) return false;
  if (ep.addr().is_ipv4()) {
    bool broadcast = std::all_of(o.begin(), o.end(), [](uint8_t b) { return b == 0xFF; });
    return !broadcast && (o[0] & 0xF0) != 0xE0;
  }
  return o[0] != 0xFF;
}

std::string BuildTunnelParams::to_string() const {
  std::string sn = "None";
  if (remote_sn) {
    sn = "Some([";
    for (size_t i = 0; i < remote_sn->size(); ++i) sn += (i ? ", " : "") + (*remote_sn)[i].to_string();
    sn += "])";
  }
  return "BuildTunnelParams{remote_sn: " + sn + ", remote_desc:" + (remote_desc ? "true" : "false") + "}";
}

TunnelState TunnelContainer::State::outer() const {
  switch (kind) {
    case Kind::Connecting:
      return TunnelState::connecting();
    case Kind::Active:
      return TunnelState::active(remote_timestamp);
    case Kind::Dead:
      break;
  }
  return TunnelState::dead();
}

std::shared_ptr<TunnelContainer> TunnelContainer::create(std::weak_ptr<ContainerStack> stack,
                                                         vesk_base::DeviceDesc remote, TunnelContainerConfig config) {
  auto id = vesk_base::device_id(remote);
  if (!id) vesk_fatal("tunnel container for a description without device id");
  auto c = std::make_shared<TunnelContainer>(Private{}, std::move(stack), std::move(remote), *id, config);
  c->state_.last_update = c->now_zarvy();
  return c;
}

TunnelContainer::TunnelContainer(Private, std::weak_ptr<ContainerStack> stack, vesk_base::DeviceDesc remote,
                                 DeviceId remote_id, TunnelContainerConfig config)
    : stack_(std::move(stack)),
      clock_(vesk_base::clock_of(stack_.lock())),
      remote_desc_(std::move(remote)),
      remote_(std::move(remote_id)),
      config_(config) {}

std::shared_ptr<ContainerStack> TunnelContainer::stack() const {
  auto s = stack_.lock();
  if (s && s->closed()) return nullptr;
  return s;
}

uint64_t TunnelContainer::now_zarvy() const {
  return vesk_base::system_time_to_zarvy_time(clock_.system_now());
}

std::string TunnelContainer::to_string() const {
  auto s = stack();
  return "TunnelContainer{local:" + (s ? s->local_id().to_string() : std::string("?")) +
         ", remote:" + remote_.to_string() + "}";
}

TunnelState TunnelContainer::state() const {
  std::shared_lock lock(mutex_);
  return state_.outer();
}

uint64_t TunnelContainer::last_update() const {
  std::shared_lock lock(mutex_);
  return state_.last_update;
}

TunnelBuildKind TunnelContainer::build_kind() const {
  std::shared_lock lock(mutex_);
  return state_.kind == Kind::Connecting ? state_.build : TunnelBuildKind::Idle;
}

size_t TunnelContainer::tunnel_count() const {
  std::shared_lock lock(mutex_);
  return state_.entries.size();
}

void TunnelContainer::wait_active(std::function<void(TunnelState)> done) {
  TunnelState now = TunnelState::dead();
  {
    std::unique_lock lock(mutex_);
    if (state_.kind == Kind::Connecting) {
      state_.waiters.push_back(std::move(done));
      return;
    }
    now = state_.outer();
  }
  done(now);
}

ZarvyResult<DynamicTunnel> TunnelContainer::default_tunnel() const {
  std::shared_lock lock(mutex_);
  switch (state_.kind) {
    case Kind::Active:
      return state_.default_tunnel;
    case Kind::Connecting:
      for (const auto& [pair, t] : state_.entries) {
        if (pair.local.is_udp() && t->state().is_active()) return t;
      }
      return ZarvyError(ZarvyErrorCode::NotFound, "no default tunnel");
    case Kind::Dead:
      break;
  }
  return ZarvyError(ZarvyErrorCode::ErrorState, "tunnel's dead");
}

std::optional<DynamicTunnel> TunnelContainer::tunnel_of(const EndpointPair& pair) const {
  std::shared_lock lock(mutex_);
  auto it = state_.entries.find(pair);
  if (it == state_.entries.end()) return std::nullopt;
  return it->second;
}

ZarvyResult<std::pair<DynamicTunnel, bool>> TunnelContainer::create_tunnel(const EndpointPair& pair, ProxyType proxy) {
  VESK_LOG_TRACE(kTarget, "{} try create tunnel on {}", to_string(), pair.to_string());
  auto s = stack();
  if (!s) return ZarvyError(ZarvyErrorCode::ErrorState, "stack closed");
  if (s->is_own_endpoint(pair.remote)) {
    VESK_LOG_TRACE(kTarget, "{} ignore creat tunnel on {} for remote is self", to_string(), pair.to_string());
    return ZarvyError(ZarvyErrorCode::InvalidInput, "remote is self");
  }
  std::unique_lock lock(mutex_);
  if (auto it = state_.entries.find(pair); it != state_.entries.end()) {
    VESK_LOG_TRACE(kTarget, "{} create tunnel return existing tunnel", to_string());
    return std::pair{it->second, false};
  }
  DynamicTunnel t;
  if (pair.local.is_tcp()) {
    VESK_TRY(t, s->create_tcp_tunnel(shared_from_this(), pair));
  } else {
    auto iface = s->udp_interface(pair.local);
    if (!iface) return ZarvyError(ZarvyErrorCode::NotFound, "udp interface not found");
    t = DynamicTunnel(udp::Tunnel::create(shared_from_this(), shared_from_this(), std::move(iface), pair.remote,
                                          std::move(proxy), s->alarms()));
  }
  uint64_t held = 0;
  if (g_created_log.allow(steady_now(s), held)) {
    VESK_LOG_INFO(kTarget, "{} tunnel newly created on {} {} ({} more not logged)", to_string(), pair.to_string(),
                  t->to_string(), held);
  }
  state_.entries.emplace(pair, t);
  return std::pair{t, true};
}

// A direct tunnel beats a proxied one, UDP beats TCP, a TCP tunnel to a known port beats one
// that came from an accepted connection; between equals the first stays.
bool TunnelContainer::prefer(const Tunnel& d, const Tunnel& t) {
  if (!d.proxy().is_none()) return t.proxy().is_none();
  if (t.local().is_udp() && d.local().is_tcp()) return true;
  return t.local().is_tcp() && t.remote().addr().port() != 0 && d.remote().addr().port() == 0;
}

std::vector<DynamicTunnel> TunnelContainer::kill_locked(TunnelState former, uint64_t now) {
  std::vector<DynamicTunnel> taken;
  for (auto& [pair, t] : state_.entries) taken.push_back(t);
  state_.entries.clear();
  state_.kind = Kind::Dead;
  state_.former = former;
  state_.when = now;
  state_.last_update = now;
  state_.builder.reset();
  state_.build = TunnelBuildKind::Idle;
  state_.pending.clear();
  state_.default_tunnel = DynamicTunnel();
  return taken;
}

void TunnelContainer::sync_tunnel_state(const DynamicTunnel& tunnel, TunnelState from, TunnelState to) {
  Waiters wake;
  std::vector<DynamicTunnel> to_reset;
  std::deque<std::pair<protocol::DynamicPackage, bool>> to_send;
  DynamicTunnel release, retain;
  const uint64_t now = now_zarvy();
  const EndpointPair pair = pair_of(*tunnel);
  {
    std::unique_lock lock(mutex_);
    auto it = state_.entries.find(pair);
    const bool held = it != state_.entries.end() && it->second.ptr_eq(tunnel);
    if (to.is_active()) {
      const uint64_t ts = to.remote_timestamp();
      if (!held) {
        VESK_LOG_WARN(kTarget, "{} reset tunnel {} for not in ep map", to_string(), tunnel->to_string());
        to_reset.push_back(tunnel);
      } else {
        // Tunnels to an earlier start of the remote are done with.
        for (auto e = state_.entries.begin(); e != state_.entries.end();) {
          TunnelState s = e->second->state();
          if (s.is_active() && s.remote_timestamp() < ts) {
            to_reset.push_back(e->second);
            e = state_.entries.erase(e);
          } else {
            ++e;
          }
        }
        switch (state_.kind) {
          case Kind::Connecting:
            if (uint64_t held_back = 0; g_active_log.allow(steady_now(stack()), held_back)) {
              VESK_LOG_INFO(kTarget, "{} connecting=>active with default {} ({} more not logged)", to_string(),
                            tunnel->to_string(), held_back);
            }
            wake.swap(state_.waiters);
            to_send.swap(state_.pending);
            state_.builder.reset();
            state_.build = TunnelBuildKind::Idle;
            [[fallthrough]];
          case Kind::Dead:
            if (state_.kind == Kind::Dead) {
              VESK_LOG_INFO(kTarget, "{} dead=>active with default {}", to_string(), tunnel->to_string());
            }
            state_.kind = Kind::Active;
            state_.default_tunnel = tunnel;
            state_.remote_timestamp = ts;
            state_.last_update = now;
            retain = tunnel;
            break;
          case Kind::Active: {
            const DynamicTunnel& d = state_.default_tunnel;
            if (!d.ptr_eq(tunnel) && (state_.remote_timestamp < ts || prefer(*d, *tunnel))) {
              VESK_LOG_INFO(kTarget, "{} change default from {} to {}", to_string(), d->to_string(),
                            tunnel->to_string());
              release = d;
              state_.remote_timestamp = ts;
              state_.default_tunnel = tunnel;
              state_.last_update = now;
              retain = tunnel;
            }
            break;
          }
        }
      }
    } else if (to.is_dead() && held) {
      VESK_LOG_INFO(kTarget, "{} remove tunnel {}", to_string(), tunnel->to_string());
      state_.entries.erase(it);
      if (from.is_active() && state_.kind == Kind::Active && state_.remote_timestamp == from.remote_timestamp()) {
        VESK_LOG_INFO(kTarget, "{} active=>dead for tunnel {} dead", to_string(), tunnel->to_string());
        release = state_.default_tunnel;
        auto taken = kill_locked(TunnelState::active(state_.remote_timestamp), now);
        to_reset.insert(to_reset.end(), taken.begin(), taken.end());
      }
    }
  }
  TunnelState after = state();
  for (auto& w : wake) w(after);
  if (release) release->release_keeper();
  if (retain) retain->retain_keeper();
  for (auto& t : to_reset) t->reset();
  for (auto& [p, plain] : to_send) (void)send_package(std::move(p), plain);
}

void TunnelContainer::sync_connecting() {
  auto s = stack();
  if (!s) return;
  std::weak_ptr<TunnelContainer> weak = weak_from_this();
  auto fire = [weak] {
    auto self = weak.lock();
    if (!self) return;
    Waiters wake;
    bool died = false;
    {
      std::unique_lock lock(self->mutex_);
      if (self->state_.kind == Kind::Connecting) {
        wake.swap(self->state_.waiters);
        // The tunnels are dropped, not reset: each dies by its own time-out.
        (void)self->kill_locked(TunnelState::connecting(), self->now_zarvy());
        died = true;
      }
    }
    if (!died) return;
    VESK_LOG_INFO(kTarget, "{} dead for connect timeout", self->to_string());
    for (auto& w : wake) w(TunnelState::dead());
  };
  std::lock_guard lock(watch_mutex_);
  // Watches that already fired are done with.
  std::erase_if(watches_, [](const std::unique_ptr<vesk_base::Alarm>& a) { return !a->is_set(); });
  watches_.push_back(s->alarms().create_alarm(fire));
  watches_.back()->set(s->alarms().clock().now() + config_.connect_timeout);
}

ZarvyResult<void> TunnelContainer::send_package(protocol::DynamicPackage package, bool plaintext) {
  VESK_TRY(DynamicTunnel t, default_tunnel());
  if (!plaintext) return t->send_package(std::move(package));
  if (package.cmd_code() != PackageCmdCode::Datagram) {
    return ZarvyError(ZarvyErrorCode::InvalidParam, "only a datagram goes in plaintext");
  }
  Bytes buf(1472, 0);
  const size_t header = t->raw_data_header_len();
  protocol::MergeEncode ctx;
  VESK_TRY(MutByteSpan rest, package.encode(MutByteSpan(buf).subspan(header), ctx));
  VESK_TRY(t->send_raw_data(MutByteSpan(buf).first(buf.size() - rest.size())));
  return {};
}

ZarvyResult<void> TunnelContainer::send_packages(std::vector<protocol::DynamicPackage> packages) {
  VESK_TRY(DynamicTunnel t, default_tunnel());
  for (auto& p : packages) VESK_TRY(t->send_package(std::move(p)));
  return {};
}

ZarvyResult<void> TunnelContainer::build_send(protocol::DynamicPackage package, const BuildTunnelParams& params,
                                              bool plaintext) {
  auto s = stack();
  if (!s) return ZarvyError(ZarvyErrorCode::ErrorState, "stack closed");
  DynamicTunnel active;
  std::shared_ptr<TunnelBuilder> started;
  {
    std::unique_lock lock(mutex_);
    switch (state_.kind) {
      case Kind::Active:
        active = state_.default_tunnel;
        break;
      case Kind::Connecting:
        state_.pending.emplace_back(std::move(package), plaintext);
        if (state_.build == TunnelBuildKind::Idle) {
          started = s->builders().create(shared_from_this(), params);
          state_.builder = started;
          state_.build = TunnelBuildKind::ConnectTunnel;
        }
        break;
      case Kind::Dead:
        started = s->builders().create(shared_from_this(), params);
        restart_locked(started, TunnelBuildKind::ConnectTunnel);
        state_.pending.emplace_back(std::move(package), plaintext);
        break;
    }
  }
  if (active) {
    VESK_LOG_TRACE(kTarget, "{} send packages from {}", to_string(), active->to_string());
    return send_package(std::move(package), plaintext);
  }
  if (started) {
    // A new attempt greets with a new key, and learns the remote's device anew.
    s->keystore().reset_peer(remote_);
    s->device_cache().remove_inner(remote_);
    sync_connecting();
    s->builders().build(std::move(started));
  }
  return {};
}

ZarvyResult<void> TunnelContainer::mark_dead(uint64_t remote_timestamp, uint64_t last_update) {
  VESK_LOG_INFO(kTarget, "{} mark dead with active timestamp {} last_update {}", to_string(), remote_timestamp,
                last_update);
  std::vector<DynamicTunnel> taken;
  {
    std::unique_lock lock(mutex_);
    if (state_.last_update > last_update) {
      VESK_LOG_INFO(kTarget, "{} ignore mark dead for updated", to_string());
      return ZarvyError(ZarvyErrorCode::ErrorState, "tunnel has updated");
    }
    if (state_.kind == Kind::Connecting) return ZarvyError(ZarvyErrorCode::ErrorState, "tunnel's connecting");
    if (state_.kind == Kind::Dead) return ZarvyError(ZarvyErrorCode::ErrorState, "tunnel's dead");
    if (state_.default_tunnel->local().is_tcp()) {
      VESK_LOG_INFO(kTarget, "{} ignore mark dead for tcp default", to_string());
      return ZarvyError(ZarvyErrorCode::ErrorState, "default tcp tunnel");
    }
    if (state_.remote_timestamp != remote_timestamp) return ZarvyError(ZarvyErrorCode::ErrorState, "tunnel's active");
    VESK_LOG_INFO(kTarget, "{} Active({})=>Dead", to_string(), state_.remote_timestamp);
    taken = kill_locked(TunnelState::active(state_.remote_timestamp), now_zarvy());
  }
  for (auto& t : taken) t->reset();
  return {};
}

void TunnelContainer::reset() {
  std::vector<DynamicTunnel> taken;
  Waiters wake;
  {
    std::unique_lock lock(mutex_);
    if (state_.kind == Kind::Connecting) wake.swap(state_.waiters);
    if (state_.kind != Kind::Dead) {
      taken = kill_locked(state_.outer(), now_zarvy());
    } else {
      for (auto& [pair, t] : state_.entries) taken.push_back(t);
      state_.entries.clear();
    }
  }
  for (auto& t : taken) t->reset();
  for (auto& w : wake) w(TunnelState::dead());
}

ZarvyResult<udp::Tunnel*> TunnelContainer::udp_tunnel_for(const udp::UdpPackageBox& box, DynamicTunnel& holder) {
  if (!box.interface) return ZarvyError(ZarvyErrorCode::InvalidParam, "box without interface");
  Endpoint local = box.interface->local();
  if (!box.from.is_udp() || !local.is_same_ip_version(box.from)) {
    return ZarvyError(ZarvyErrorCode::InvalidInput, "sender endpoint does not match the interface");
  }
  EndpointPair pair(local, box.from);
  if (auto t = tunnel_of(pair)) {
    holder = *t;
  } else {
    VESK_TRY(auto created, create_tunnel(pair, ProxyType::none()));
    holder = created.first;
  }
  auto* u = dynamic_cast<udp::Tunnel*>(holder.shared().get());
  if (!u) return ZarvyError(ZarvyErrorCode::NotMatch, "tunnel not udp");
  return u;
}

ZarvyResult<void> TunnelContainer::on_udp_package_box(const udp::UdpPackageBox& box) {
  DynamicTunnel holder;
  VESK_TRY(udp::Tunnel * t, udp_tunnel_for(box, holder));
  return t->on_udp_package_box(box);
}

ZarvyResult<void> TunnelContainer::udp_raw_tunnel(const udp::UdpRawDataContext& ctx, DynamicTunnel& holder) {
  udp::UdpPackageBox where{protocol::PackageBox(ctx.remote, ctx.key), ctx.interface, ctx.from};
  VESK_TRY(udp::Tunnel * t, udp_tunnel_for(where, holder));
  (void)t->active(ctx.key, false, std::nullopt);
  return {};
}

ZarvyResult<void> TunnelContainer::on_udp_raw_data(ByteSpan data, const udp::UdpRawDataContext& ctx) {
  DynamicTunnel holder;
  VESK_TRY(udp_raw_tunnel(ctx, holder));
  return on_raw_data(data, holder);
}

void TunnelContainer::on_udp_raw_run(std::span<const ByteSpan> datas, const udp::UdpRawDataContext& ctx) {
  DynamicTunnel holder;
  if (udp_raw_tunnel(ctx, holder)) on_raw_run(datas, holder);
}

void TunnelContainer::on_raw_run(std::span<const ByteSpan> frames, const DynamicTunnel& tunnel) {
  auto s = stack();
  if (!s) return;
  // Datagrams (and frames to refuse) are taken one by one; the named-data frames between them
  // go on together.
  RawDataHandler* raw = s->raw_data_handler();
  size_t from = 0;
  for (size_t i = 0; i <= frames.size(); ++i) {
    bool named_data = false;
    if (i < frames.size() && !frames[i].empty()) {
      auto code = protocol::package_cmd_code_try_from(frames[i][0]);
      named_data = code && *code != PackageCmdCode::Datagram;
    }
    if (named_data) continue;
    if (i > from && raw) raw->on_raw_run(remote_id(), frames.subspan(from, i - from), tunnel);
    if (i < frames.size()) (void)on_raw_data(frames[i], tunnel);
    from = i + 1;
  }
}

ZarvyResult<void> TunnelContainer::on_raw_data(ByteSpan data, const DynamicTunnel& tunnel) {
  if (data.empty()) return ZarvyError(ZarvyErrorCode::InvalidData, "empty raw data");
  VESK_TRY(PackageCmdCode code, protocol::package_cmd_code_try_from(data[0]));
  auto s = stack();
  if (!s) return ZarvyError(ZarvyErrorCode::ErrorState, "stack closed");
  if (code == PackageCmdCode::Datagram) {
    uint8_t version = 0;
    protocol::MergeDecode ctx;
    VESK_TRY(auto d, protocol::DynamicPackage::decode(data, ctx, version));
    const auto* dg = d.first.get_if<protocol::Datagram>();
    if (!dg) return ZarvyError(ZarvyErrorCode::InvalidData, "raw data not a datagram");
    (void)s->on_datagram(shared_from_this(), *dg, true);
    return {};
  }
  // A stack without a named-data layer drops its frames.
  RawDataHandler* raw = s->raw_data_handler();
  return raw ? raw->on_raw_data(remote_id(), data, tunnel) : ZarvyResult<void>{};
}

void TunnelContainer::restart_locked(std::shared_ptr<TunnelBuilder> builder, TunnelBuildKind kind) {
  state_.last_update = now_zarvy();
  state_.kind = Kind::Connecting;
  state_.builder = std::move(builder);
  state_.build = kind;
  state_.waiters.clear();
  state_.pending.clear();
}

ZarvyResult<void> TunnelContainer::on_called(const protocol::SnCalled& called, const protocol::PackageBox& caller_box) {
  const protocol::DynamicPackage* first = udp::routing_package(caller_box);
  const auto* syn = first ? first->get_if<protocol::SynTunnel>() : nullptr;
  if (!syn || !syn->from_device_desc.body) {
    return ZarvyError(ZarvyErrorCode::InvalidInput, "called box without a SynTunnel of a device with a body");
  }
  auto s = stack();
  if (!s) return ZarvyError(ZarvyErrorCode::ErrorState, "stack closed");
  add_device(syn->from_device_desc);
  const size_t syn_index = caller_box.has_exchange() ? 1 : 0;
  const uint64_t ts = syn->from_device_desc.body->update_time;
  if (caller_box.packages.size() > syn_index + 1) {
    return on_stream_called(called, caller_box, caller_box.packages[syn_index + 1], *s, ts);
  }
  if (!called.reverse_endpoint_array.empty()) {
    VESK_LOG_INFO(kTarget, "{} called for reverse connect tunnel", to_string());
    size_t tried = 0;
    for (const Endpoint& ep : called.reverse_endpoint_array) {
      if (tried == kMaxReverseEndpoints) break;
      if (!ep.is_tcp() || !unicast_endpoint(ep)) {
        VESK_LOG_DEBUG(kTarget, "{} ignore reverse endpoint {}", to_string(), ep.to_string());
        continue;
      }
      ++tried;
      auto created = create_tunnel(EndpointPair(Endpoint::default_tcp(ep), ep), ProxyType::none());
      if (!created) continue;
      if (auto t = created->first.as<tcp::Tunnel>()) (void)t->connect();
    }
    return {};
  }

  std::shared_ptr<TunnelBuilder> fresh = s->builders().create_accept(shared_from_this(), syn->sequence);
  if (!fresh) return ZarvyError(ZarvyErrorCode::NotSupport, "no accept tunnel builder in this stack");
  CallTaken taken = take_call(fresh, TunnelBuildKind::AcceptTunnel, ts);
  if (taken.refused) {
    VESK_LOG_DEBUG(kTarget, "{} ignore accept tunnel builder {} for {}", to_string(), "AcceptTunnelBuilder{tunnel:" + to_string() + "}",
                   taken.refused->to_string());
    return {};
  }
  if (taken.existing) {
    (void)taken.existing->on_called(called, caller_box);
    return {};
  }
  if (taken.installed) {
    sync_connecting();
    s->builders().build_accept(std::move(fresh), caller_box, called.active_pn_list);
  }
  return {};
}

ZarvyResult<void> TunnelContainer::on_stream_called(const protocol::SnCalled& called,
                                                    const protocol::PackageBox& caller_box,
                                                    const protocol::DynamicPackage& second, ContainerStack& s,
                                                    uint64_t ts) {
  const auto* syn = second.get_if<protocol::SessionData>();
  if (!syn || !syn->syn_info || (syn->flags & protocol::SessionData::kAck) != 0) {
    VESK_LOG_DEBUG(kTarget, "{} ignore sn called for sesion data not syn", to_string());
    return ZarvyError(ZarvyErrorCode::InvalidInput, "session data in sn called should has has syn flag");
  }
  // The stream layer opens (or finds) the accepting stream as for a SYN over a tunnel.
  auto handled = s.on_session_data(shared_from_this(), *syn);
  if (!handled) return handled.error();
  std::shared_ptr<TunnelBuilder> acceptor = s.stream_acceptor(shared_from_this(), syn->syn_info->sequence);
  if (!acceptor) {
    VESK_LOG_DEBUG(kTarget, "{} ignore accept stream builder for stream of {{id:{}, seq:{}}} no more connecting",
                   to_string(), remote_.to_string(), syn->syn_info->sequence.to_string());
    return {};
  }
  CallTaken taken = take_call(acceptor, TunnelBuildKind::AcceptStream, ts);
  if (taken.refused) {
    VESK_LOG_INFO(kTarget, "{} ignore accept stream builder {} for {}", to_string(), syn->syn_info->sequence.to_string(),
                  taken.refused->to_string());
    return {};
  }
  if (taken.installed) sync_connecting();
  auto& answering = taken.existing ? taken.existing : acceptor;
  (void)answering->on_called(called, caller_box);
  return {};
}

TunnelContainer::CallTaken TunnelContainer::take_call(std::shared_ptr<TunnelBuilder> fresh, TunnelBuildKind kind,
                                                      uint64_t ts) {
  CallTaken out;
  std::vector<DynamicTunnel> taken;
  {
    std::unique_lock lock(mutex_);
    auto install = [&] {
      restart_locked(fresh, kind);
      out.installed = true;
    };
    switch (state_.kind) {
      case Kind::Connecting:
        switch (state_.build) {
          case TunnelBuildKind::Idle:
            state_.builder = fresh;
            state_.build = kind;
            out.installed = true;
            break;
          case TunnelBuildKind::ConnectStream:
          case TunnelBuildKind::ConnectTunnel:
            out.existing = state_.builder;
            break;
          default:
            out.refused = ZarvyError(ZarvyErrorCode::AlreadyExists, "another builder exists");
        }
        break;
      case Kind::Dead:
        install();
        break;
      case Kind::Active:
        if (state_.remote_timestamp < ts) {
          for (auto& [pair, t] : state_.entries) taken.push_back(t);
          state_.entries.clear();
          state_.default_tunnel = DynamicTunnel();
          install();
        } else {
          out.refused = ZarvyError(ZarvyErrorCode::ErrorState, "tunnel's active");
        }
        break;
    }
  }
  for (auto& t : taken) t->reset();
  return out;
}

ZarvyResult<OnPackageResult> TunnelContainer::on_ack_proxy(const protocol::AckProxy& p, const DeviceId& proxy) {
  std::shared_ptr<TunnelBuilder> builder;
  ZarvyResult<void> check;
  {
    std::shared_lock lock(mutex_);
    if (state_.kind != Kind::Connecting) {
      check = ZarvyError(ZarvyErrorCode::ErrorState, "not connecting");
    } else if (!state_.builder) {
      check = ZarvyError(ZarvyErrorCode::ErrorState, "no buildre");
    } else {
      builder = state_.builder;
    }
  }
  if (!check) {
    VESK_LOG_DEBUG(kTarget, "{} ignore ack proxy from {} for {}", to_string(), proxy.to_string(),
                   check.error().to_string());
    return check.error();
  }
  return builder->on_package(p, proxy);
}

Device TunnelContainer::answer_device() const {
  auto s = stack();
  return s ? s->answer_device() : Device();
}

void TunnelContainer::add_device(const Device& d) {
  // Only under the container's own remote: a peer cannot plant another device's object.
  if (auto s = stack()) (void)s->device_cache().add(remote_, d);
}

ZarvyResult<OnPackageResult> TunnelContainer::on_syn_tunnel(const protocol::SynTunnel& p, const udp::UdpPackageBox&) {
  add_device(p.from_device_desc);
  return OnPackageResult::Handled;
}

ZarvyResult<OnPackageResult> TunnelContainer::on_ack_tunnel(const protocol::AckTunnel& p, const udp::UdpPackageBox&) {
  add_device(p.to_device_desc);
  return OnPackageResult::Handled;
}

template <class P, class F>
ZarvyResult<OnPackageResult> TunnelContainer::hand_up(const P& p, F call) {
  auto s = stack();
  if (!s) return ZarvyError(ZarvyErrorCode::ErrorState, "stack closed");
  auto r = call(*s);
  if (!r) VESK_LOG_DEBUG(kTarget, "{} handle package {} error {}", to_string(), p.to_string(), r.error().to_string());
  return r;
}

ZarvyResult<OnPackageResult> TunnelContainer::on_datagram(const protocol::Datagram& p, const udp::UdpPackageBox&) {
  return hand_up(p, [&](ContainerStack& s) { return s.on_datagram(shared_from_this(), p, false); });
}

ZarvyResult<OnPackageResult> TunnelContainer::on_session_data(const protocol::SessionData& p,
                                                              const udp::UdpPackageBox&) {
  return hand_up(p, [&](ContainerStack& s) { return s.on_session_data(shared_from_this(), p); });
}

ZarvyResult<OnPackageResult> TunnelContainer::on_tcp_syn_connection(const protocol::TcpSynConnection& p,
                                                                    const udp::UdpPackageBox&) {
  return hand_up(p, [&](ContainerStack& s) { return s.on_tcp_syn_connection(shared_from_this(), p); });
}

vesk_base::Device TunnelContainer::remote_device() const {
  if (auto s = stack()) {
    if (auto d = s->device_cache().get_inner(remote_)) return *d;
  }
  vesk_base::Device d;
  d.desc = remote_desc_;
  return d;
}

const Keystore* TunnelContainer::tcp_keystore() const {
  // The stack outlives its containers' tunnels while it runs; once it is gone nothing is keyed.
  auto s = stack();
  return s ? &s->keystore() : nullptr;
}

ZarvyResult<OnPackageResult> TunnelContainer::on_tcp_handshake(const protocol::DynamicPackage& p) {
  if (const auto* syn = p.get_if<protocol::SynTunnel>()) add_device(syn->from_device_desc);
  if (const auto* ack = p.get_if<protocol::AckTunnel>()) add_device(ack->to_device_desc);
  return OnPackageResult::Handled;
}

ZarvyResult<OnPackageResult> TunnelContainer::on_tcp_package(const protocol::DynamicPackage& p) {
  if (const auto* d = p.get_if<protocol::Datagram>()) {
    return hand_up(*d, [&](ContainerStack& s) { return s.on_datagram(shared_from_this(), *d, false); });
  }
  if (const auto* sd = p.get_if<protocol::SessionData>()) {
    return hand_up(*sd, [&](ContainerStack& s) { return s.on_session_data(shared_from_this(), *sd); });
  }
  if (const auto* syn = p.get_if<protocol::TcpSynConnection>()) {
    return hand_up(*syn, [&](ContainerStack& s) { return s.on_tcp_syn_connection(shared_from_this(), *syn); });
  }
  return ZarvyError(ZarvyErrorCode::UnSupport, "package not handed on from a tcp tunnel");
}

ZarvyResult<OnPackageResult> TunnelContainer::on_accepted_connection(const protocol::DynamicPackage& p,
                                                                     std::shared_ptr<tcp::AcceptedConnection> accepted) {
  if (const auto* syn = p.get_if<protocol::TcpSynConnection>()) add_device(syn->from_device_desc);
  if (const auto* ack = p.get_if<protocol::TcpAckConnection>()) add_device(ack->to_device_desc);
  auto s = stack();
  if (!s) return ZarvyError(ZarvyErrorCode::ErrorState, "stack closed");
  auto r = s->on_accepted_tcp_connection(shared_from_this(), p, std::move(accepted));
  if (!r) VESK_LOG_DEBUG(kTarget, "{} handle package {} error {}", to_string(), p.to_string(), r.error().to_string());
  return r;
}

ZarvyResult<OnPackageResult> TunnelContainer::on_tcp_interface(std::shared_ptr<tcp::AcceptedConnection> accepted,
                                                               const protocol::PackageBox& first) {
  const Endpoint& local = accepted->local();
  if (!local.is_tcp()) return ZarvyError(ZarvyErrorCode::InvalidInput, "accepted connection not tcp");
  EndpointPair pair(local, Endpoint::default_tcp(local));
  {
    // A tunnel of this pair that died (its last connection just failed) and whose report has not
    // yet removed it would drop the new connection unanswered: a new tunnel takes it instead.
    std::unique_lock lock(mutex_);
    auto it = state_.entries.find(pair);
    if (it != state_.entries.end() && it->second->state().is_dead()) state_.entries.erase(it);
  }
  VESK_TRY(auto created, create_tunnel(pair, ProxyType::none()));
  DynamicTunnel holder = created.first;
  auto t = holder.as<tcp::Tunnel>();
  if (!t) return ZarvyError(ZarvyErrorCode::NotMatch, "tunnel not tcp");
  return t->on_tcp_interface(std::move(accepted), first);
}

}  // namespace vesk_wuq
