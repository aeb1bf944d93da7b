/*
 * Runs a tunnel over UDP as a state machine: Connecting, Active once a handshake confirms the
 * remote, then Dead for good. Received boxes enter through on_udp_package_box, and their packages
 * feed active(), which sets the key, the remote timestamp and the time of last contact that the
 * senders and the keep-alive read. State changes under mutex_; waiters and the owner are called
 * after its release, since they may call back. Two alarms drive the rest: one ends a tunnel that
 * gets no handshake, the other pings an idle one while a keeper is retained and ends it after too
 * long a silence.
 */
#include "vesk_wuq/tunnel/udp.h"

#include <algorithm>
#include <vector>

#include "vesk_base/base/log.h"
#include "vesk_base/base/log_limiter.h"
#include "vesk_base/base/time.h"

namespace vesk_wuq::udp {

namespace {

constexpr const char* kTarget = "vesk_wuq::tunnel::udp";

using Kind = vesk_wuq::TunnelState::Kind;
using protocol::PackageCmdCode;

// Fractions of a microsecond are cut off. The duration must not be negative, or the cast would
// wrap it to a huge count.
uint64_t micros(Duration d) { return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()); }

// A key as logs show it: the unsalted mix hash of its mix key.
std::string key_text(const MixAesKey& k) { return k.mix_key.mix_hash().to_string(); }

// Every stranger's handshake makes a tunnel that goes active, is kept and is reset when its
// container expires: in a flood of them these lines come a second apart.
vesk_base::LogLimiter g_active_log;
// The limiters are shared by all UDP tunnels of the process, so the "more not logged" count in one
// tunnel's line covers lines of other tunnels too.
vesk_base::LogLimiter g_keeper_log;
vesk_base::LogLimiter g_reset_log;


}  // namespace

// The state as others see it leaves out the key. A key change alone therefore does not make a
// `seen` snapshot stale for mark_dead; a newer timestamp does.
vesk_wuq::TunnelState Tunnel::State::outer() const {
  switch (kind) {
    case Kind::Connecting:
      return vesk_wuq::TunnelState::connecting();
    case Kind::Active:
      return vesk_wuq::TunnelState::active(remote_timestamp);
    case Kind::Dead:
      break;
  }
  return vesk_wuq::TunnelState::dead();
}

// Builds the tunnel in two steps, because the alarms need a weak pointer to it and none exists
// while the constructor runs. Weak, so that an alarm does not keep a dropped tunnel alive; one
// that fires late finds nothing to lock and does nothing.
std::shared_ptr<Tunnel> Tunnel::create(std::shared_ptr<TunnelContainerLink> container,
                                       std::shared_ptr<TunnelOwner> owner, std::shared_ptr<UdpPacketWriter> interface,
                                       Endpoint remote, ProxyType proxy, vesk_base::AlarmFactory& alarms) {
  auto t = std::make_shared<Tunnel>(Private{}, std::move(container), std::move(owner), std::move(interface),
                                    std::move(remote), std::move(proxy), alarms);
  std::weak_ptr<vesk_wuq::Tunnel> weak = t;
  t->connect_alarm_ = alarms.create_alarm([weak] {
    if (auto s = weak.lock()) std::static_pointer_cast<Tunnel>(s)->on_connect_timeout();
  });
  t->keep_alive_alarm_ = alarms.create_alarm([weak] {
    if (auto s = weak.lock()) std::static_pointer_cast<Tunnel>(s)->keep_alive_cycle();
  });
  // The connecting time starts here, once both alarms are in place.
  t->connect_alarm_->set(t->clock_.now() + t->config_.udp_connect_timeout);
  return t;
}

// The initializers read `interface` and `container` before the body moves them away, so those
// moves must stay in the body.
Tunnel::Tunnel(Private, std::shared_ptr<TunnelContainerLink> container, std::shared_ptr<TunnelOwner> owner,
               std::shared_ptr<UdpPacketWriter> interface, Endpoint remote, ProxyType proxy,
               vesk_base::AlarmFactory& alarms)
    : local_(interface->local()),
      remote_(std::move(remote)),
      proxy_(std::move(proxy)),
      remote_id_(container->remote_id()),
      config_(container->config()),
      clock_(alarms.clock()) {
  state_.owner = owner->clone_as_tunnel_owner();
  state_.container = std::move(container);
  state_.interface = std::move(interface);
  // The owner as passed in is kept apart from the clone in state_, just for the time-out's report.
  // It is let go when the tunnel turns active or the alarm fires.
  connect_timeout_owner_ = std::move(owner);
}

Tunnel::~Tunnel() = default;

std::string Tunnel::to_string() const {
  return "UdpTunnel{local:" + local_.to_string() + ",remote:" + remote_.to_string() + "}";
}

uint64_t Tunnel::now_zarvy() const { return vesk_base::system_time_to_zarvy_time(clock_.system_now()); }

vesk_wuq::TunnelState Tunnel::state() const {
  std::shared_lock lock(mutex_);
  return state_.outer();
}

std::shared_ptr<TunnelContainerLink> Tunnel::owner() const {
  std::shared_lock lock(mutex_);
  return state_.container;
}

// Call it with mutex_ released and with a list already swapped out of state_: a waiter may ask the
// tunnel for its state, which takes that lock.
void Tunnel::wake(Waiters& waiters, vesk_wuq::TunnelState s) {
  for (auto& w : waiters) w(s);
  waiters.clear();
}

void Tunnel::wait_active(std::function<void(vesk_wuq::TunnelState)> done) {
  vesk_wuq::TunnelState now = vesk_wuq::TunnelState::dead();
  {
    // The check and the push share one exclusive lock, so the state cannot move between them and
    // leave a waiter on a list that has already been woken.
    std::unique_lock lock(mutex_);
    if (state_.kind == Kind::Connecting) {
      state_.waiters.push_back(std::move(done));
      return;
    }
    now = state_.outer();
  }
  // Already Active or Dead: answered at once on the caller's thread, outside the lock.
  done(now);
}

void Tunnel::on_connect_timeout() {
  Waiters waiters;
  std::shared_ptr<TunnelOwner> owner;
  {
    std::unique_lock lock(mutex_);
    // Taken before the state is checked, so the reference is let go even when the tunnel has
    // already left Connecting.
    owner = std::move(connect_timeout_owner_);
    if (state_.kind != Kind::Connecting) return;
    waiters.swap(state_.waiters);
    state_.kill();
  }
  VESK_LOG_INFO(kTarget, "{} dead for connecting timeout", to_string());
  wake(waiters, vesk_wuq::TunnelState::dead());
  if (owner) owner->sync_tunnel_state(handle(), vesk_wuq::TunnelState::connecting(), vesk_wuq::TunnelState::dead());
}

// Notes that a package arrived under `key`. A timestamp comes only with a handshake; other
// packages pass nullopt, which refreshes an Active tunnel but leaves a Connecting one as it is,
// still with success. `update_key` says the box brought its key with it; without it, an Active
// tunnel keeps the key it has.
ZarvyResult<void> Tunnel::active(const MixAesKey& key, bool update_key, std::optional<uint64_t> remote_timestamp) {
  Waiters waiters;
  std::shared_ptr<TunnelOwner> owner;
  std::optional<std::pair<vesk_wuq::TunnelState, vesk_wuq::TunnelState>> report;
  {
    std::unique_lock lock(mutex_);
    switch (state_.kind) {
      case Kind::Dead:
        return ZarvyError(ZarvyErrorCode::ErrorState, "tunnel's dead");
      case Kind::Active: {
        uint64_t old = state_.remote_timestamp;
        // The timestamp only grows. At Active(5) a handshake with 7 reports Active(5) to
        // Active(7), while a repeated 5 or a late 4 changes and reports nothing.
        if (remote_timestamp && old < *remote_timestamp) {
          VESK_LOG_DEBUG(kTarget, "{} update active remote timestamp {}", to_string(), *remote_timestamp);
          state_.remote_timestamp = *remote_timestamp;
          report.emplace(vesk_wuq::TunnelState::active(old), vesk_wuq::TunnelState::active(*remote_timestamp));
          owner = state_.owner;
        }
        // Independent of the timestamp: an old handshake may still bring a new key. The owner is
        // not told of a key change.
        if (update_key && key.mix_key != state_.key.mix_key) {
          VESK_LOG_DEBUG(kTarget, "{} update active state key from {} to {}", to_string(), key_text(state_.key),
                         key_text(key));
          state_.key = key;
        }
        break;
      }
      case Kind::Connecting:
        // Only a handshake, which carries the remote's timestamp, confirms a new tunnel.
        if (!remote_timestamp) return {};
        waiters.swap(state_.waiters);
        if (uint64_t held = 0; g_active_log.allow(clock_.now(), held)) {
          VESK_LOG_INFO(kTarget, "{} change state from Connecting to Active with mix_key:{} ({} more not logged)",
                        to_string(), key_text(key), held);
        }
        state_.kind = Kind::Active;
        state_.key = key;
        state_.remote_timestamp = *remote_timestamp;
        // The time-out can no longer apply, so its owner reference goes now and not when the alarm
        // fires.
        connect_timeout_owner_.reset();
        owner = state_.owner;
        report.emplace(vesk_wuq::TunnelState::connecting(), vesk_wuq::TunnelState::active(*remote_timestamp));
        break;
    }
  }
  // On a mere timestamp update the list is empty; waiters are there only on the way out of
  // Connecting.
  if (report) wake(waiters, report->second);
  // Stored before the owner is told, so a keep-alive that the owner starts from its callback
  // measures idleness from this contact.
  last_active_.store(now_zarvy());
  if (report && owner) owner->sync_tunnel_state(handle(), report->first, report->second);
  return {};
}

// Changes the key of an Active tunnel and nothing else: no timestamp, no last contact, no report.
// Having the same key already is an error, which tells the caller that nothing changed.
ZarvyResult<void> Tunnel::try_update_key(const MixAesKey& key) {
  std::unique_lock lock(mutex_);
  if (state_.kind != Kind::Active) return ZarvyError(ZarvyErrorCode::ErrorState, "not active");
  if (key.mix_key == state_.key.mix_key) return ZarvyError(ZarvyErrorCode::ErrorState, "same key");
  VESK_LOG_DEBUG(kTarget, "{} update active state key from {} to {}", to_string(), key_text(state_.key), key_text(key));
  state_.key = key;
  return {};
}

ZarvyResult<size_t> Tunnel::send_with(const std::shared_ptr<UdpPacketWriter>& iface, const PackageBox& box) {
  PackageBoxEncodeContext ctx;
  // Through a proxy the key travels apart from the box.
  ctx.ignore_exchange = !proxy_.is_none();
  return iface->send_box_to(ctx, box, remote_);
}

// Refuses only a Dead tunnel, unlike send_package, so a box built by the caller can leave while
// the tunnel is still Connecting. The box goes with the key it carries, not the one in state_.
ZarvyResult<size_t> Tunnel::send_box(const PackageBox& box) {
  std::shared_ptr<UdpPacketWriter> iface;
  {
    std::shared_lock lock(mutex_);
    if (state_.kind == Kind::Dead) return ZarvyError(ZarvyErrorCode::ErrorState, "tunnel dead");
    iface = state_.interface;
  }
  return send_with(iface, box);
}

ZarvyResult<void> Tunnel::send_package(protocol::DynamicPackage package) {
  std::shared_ptr<UdpPacketWriter> iface;
  MixAesKey key;
  {
    // The writer and key are copied out together and the lock dropped before sending, so a change
    // of state meanwhile affects the next send and not this one.
    std::shared_lock lock(mutex_);
    if (state_.kind != Kind::Active) {
      return ZarvyError(ZarvyErrorCode::ErrorState, "send packages on tunnel not active");
    }
    iface = state_.interface;
    key = state_.key;
  }
  VESK_LOG_TRACE(kTarget, "{} send packages with key {}", to_string(), key_text(key));
  PackageBox box(remote_id_, key);
  box.packages.push_back(std::move(package));
  VESK_TRY(send_with(iface, box));
  return {};
}

ZarvyResult<size_t> Tunnel::send_raw_data(MutByteSpan buffer) {
  std::shared_ptr<UdpPacketWriter> iface;
  MixAesKey key;
  {
    std::shared_lock lock(mutex_);
    if (state_.kind == Kind::Connecting) return ZarvyError(ZarvyErrorCode::ErrorState, "tunnel not active");
    if (state_.kind == Kind::Dead) return ZarvyError(ZarvyErrorCode::ErrorState, "tunnel dead");
    iface = state_.interface;
    key = state_.key;
  }
  // The buffer must be longer than the header: with 8 bytes of header, 8 is refused and 9 carries
  // one byte.
  if (buffer.size() <= kRawDataHeaderLen) return ZarvyError(ZarvyErrorCode::InvalidParam, "raw data without payload");
  return iface->send_raw_data_to(key, buffer, remote_);
}

// Sends in passes of at most 64 boxes, all under the one key read at the start: 150 packages go as
// 64, 64 and 22. `results` must have at least as many places as `packages`.
void Tunnel::send_session_datas(std::span<const protocol::SessionData> packages,
                                std::span<ZarvyResult<size_t>> results) {
  std::shared_ptr<UdpPacketWriter> iface;
  MixAesKey key;
  {
    std::shared_lock lock(mutex_);
    if (state_.kind != Kind::Active) {
      for (size_t i = 0; i < packages.size(); ++i) {
        results[i] = ZarvyError(ZarvyErrorCode::ErrorState, "send packages on tunnel not active");
      }
      return;
    }
    iface = state_.interface;
    key = state_.key;
  }
  PackageBoxEncodeContext ctx;
  ctx.ignore_exchange = !proxy_.is_none();
  // The boxes of a pass, kept by the thread: each keeps its package's payload storage, so a
  // pass copies payloads without allocating.
  constexpr size_t kPass = 64;
  // Shared by every tunnel that sends on this thread, so a box still holds the remote and key of
  // its last use; both are set again below before each pass.
  thread_local std::vector<PackageBox> boxes;
  for (size_t done = 0; done < packages.size();) {
    const size_t n = std::min(kPass, packages.size() - done);
    while (boxes.size() < n) boxes.emplace_back(remote_id_, key);
    for (size_t k = 0; k < n; ++k) {
      VESK_LOG_TRACE(kTarget, "{} send packages with key {}", to_string(), key_text(key));
      PackageBox& box = boxes[k];
      box.remote = remote_id_;
      box.key = key;
      // A new box has no package yet and gets one; a used one is overwritten in place, which
      // relies on these boxes holding nothing but SessionData.
      if (box.packages.size() != 1) {
        box.packages.clear();
        box.packages.emplace_back(packages[done + k]);
      } else {
        box.packages.front().as_mut<protocol::SessionData>() = packages[done + k];
      }
    }
    auto out = results.subspan(done, n);
    iface->send_boxes_to(ctx, std::span<const PackageBox>(boxes.data(), n), remote_, out);
    for (size_t k = 0; k < n; ++k) {
      // The writer's own count is replaced by the payload's size, which is what callers are
      // promised. Errors stay as they are.
      if (out[k]) out[k] = packages[done + k].payload.size();
    }
    done += n;
  }
}

void Tunnel::send_raw_datas(std::span<const MutByteSpan> buffers, std::span<ZarvyResult<size_t>> results) {
  std::shared_ptr<UdpPacketWriter> iface;
  MixAesKey key;
  {
    std::shared_lock lock(mutex_);
    if (state_.kind != Kind::Active) {
      const char* what = state_.kind == Kind::Dead ? "tunnel dead" : "tunnel not active";
      for (size_t i = 0; i < buffers.size(); ++i) results[i] = ZarvyError(ZarvyErrorCode::ErrorState, what);
      return;
    }
    iface = state_.interface;
    key = state_.key;
  }
  for (const MutByteSpan& b : buffers) {
    // One buffer without payload sends the whole pass down the slower path, so that it alone fails
    // and the others still leave.
    if (b.size() <= kRawDataHeaderLen) {
      // Not a pass of pieces: each buffer takes its own answer.
      vesk_wuq::Tunnel::send_raw_datas(buffers, results);
      return;
    }
  }
  iface->send_raw_datas_to(key, buffers, remote_, results);
}

// Counts a keeper and, if it is the first on an Active tunnel, starts the keep-alive cycle.
void Tunnel::retain_keeper() {
  if (uint64_t held = 0; g_keeper_log.allow(clock_.now(), held)) {
    VESK_LOG_INFO(kTarget, "{} retain keeper ({} more not logged)", to_string(), held);
  }
  // Only the step from 0 to 1 goes on; a retain that takes the count from 1 to 2 ends here.
  if (keeper_count_.fetch_add(1) != 0) return;
  std::shared_ptr<TunnelOwner> owner;
  uint64_t ts = 0;
  {
    std::shared_lock lock(mutex_);
    if (state_.kind != Kind::Active) return;  // a later activation starts nothing either
    owner = state_.owner->clone_as_tunnel_owner();
    ts = state_.remote_timestamp;
  }
  {
    std::lock_guard lock(keep_alive_mutex_);
    // A keep-alive that has not yet seen the count at 0 goes on for this retain too.
    if (keep_alive_running_) return;
    keep_alive_running_ = true;
    keep_alive_owner_ = std::move(owner);
    // Kept as the `from` of the report made when the keep-alive ends.
    keep_alive_from_ = vesk_wuq::TunnelState::active(ts);
    keep_alive_alarm_->set(clock_.now());  // the first cycle runs at once
  }
}

// Only lowers the count; the cycle notices 0 at its next run and ends itself. The count is not
// checked here, so each call must answer an earlier retain.
void Tunnel::release_keeper() {
  VESK_LOG_INFO(kTarget, "{} release keeper", to_string());
  keeper_count_.fetch_sub(1);
}

// One turn of the keep-alive, which sets its own alarm again until no keeper is left or the
// silence is too long. With a ping interval of 10 s and a time-out of 30 s, 12 s of silence sends
// a ping and 31 s ends the tunnel.
void Tunnel::keep_alive_cycle() {
  if (keeper_count_.load() == 0) return end_keep_alive();
  uint64_t now = now_zarvy();
  uint64_t last = last_active_.load();
  // Guards the unsigned subtraction: a last contact later than `now`, as after the system clock is
  // set back, would wrap to an enormous idle time and kill the tunnel.
  if (now > last) {
    uint64_t idle = now - last;
    if (idle > micros(config_.udp_ping_timeout)) {
      bool died = false;
      {
        std::unique_lock lock(mutex_);
        // The tunnel may have died another way while the cycle ran on. Then there is nothing to
        // kill or log, but the cycle still ends.
        if (state_.kind == Kind::Active) {
          state_.kill();
          died = true;
        }
      }
      if (died) VESK_LOG_INFO(kTarget, "{} dead for ping timeout", to_string());
      return end_keep_alive();
    }
    if (idle > micros(config_.udp_ping_interval) && keeper_count_.load() > 0) {
      VESK_LOG_DEBUG(kTarget, "{} send ping", to_string());
      (void)send_package(protocol::PingTunnel{0, now, 0});
    }
  }
  std::lock_guard lock(keep_alive_mutex_);
  keep_alive_alarm_->set(clock_.now() + config_.udp_ping_interval);
}

// Clears the running mark before the owner is called, so a retain made from inside that callback
// can start a new cycle.
void Tunnel::end_keep_alive() {
  std::shared_ptr<TunnelOwner> owner;
  vesk_wuq::TunnelState from = vesk_wuq::TunnelState::dead();
  {
    std::lock_guard lock(keep_alive_mutex_);
    keep_alive_running_ = false;
    owner = std::move(keep_alive_owner_);
    // The state as it was when the keep-alive began, not the last one seen: a tunnel retained at
    // Active(5) and since moved to 7 reports Active(5) to Active(7).
    from = keep_alive_from_;
  }
  // Reported even when nothing changed: the owner re-reads the tunnel's state.
  if (owner) owner->sync_tunnel_state(handle(), from, state());
}

// Acts only if the tunnel still is as the caller saw it. When a send fails at Active(5) and a
// handshake then brings 6, mark_dead(Active(5)) does nothing, and the renewed tunnel lives on.
void Tunnel::mark_dead(vesk_wuq::TunnelState seen) {
  std::shared_ptr<TunnelOwner> owner;
  {
    std::unique_lock lock(mutex_);
    if (seen.is_connecting() && state_.kind == Kind::Connecting) {
      VESK_LOG_INFO(kTarget, "{} Connecting=>Dead", to_string());
    } else if (seen.is_active() && state_.kind == Kind::Active &&
               state_.remote_timestamp == seen.remote_timestamp()) {
      VESK_LOG_INFO(kTarget, "{} Active({})=>Dead for active by {}", to_string(), state_.remote_timestamp,
                    seen.remote_timestamp());
    } else {
      return;
    }
    // Taken before the kill, as a tunnel holds its owner only until it dies.
    owner = state_.owner;
    // Waiters are let go unwoken: the only one, the connecting time-out, finds the state moved.
    state_.waiters.clear();
    state_.kill();
  }
  owner->sync_tunnel_state(handle(), seen, vesk_wuq::TunnelState::dead());
}

// Kills from any state without a report. Waiters are dropped uncalled, so a pending wait_active
// gets no answer.
void Tunnel::reset() {
  if (uint64_t held = 0; g_reset_log.allow(clock_.now(), held)) {
    VESK_LOG_INFO(kTarget, "{} reset to Dead ({} more not logged)", to_string(), held);
  }
  std::unique_lock lock(mutex_);
  state_.waiters.clear();
  state_.kill();
}

ZarvyResult<void> Tunnel::on_udp_package_box(const UdpPackageBox& box) {
  const auto& packages = box.box.packages;
  const bool has_exchange = box.box.has_exchange();
  // The stack stored the Exchange's key already: it is not a package of the tunnel.
  for (size_t i = has_exchange ? 1 : 0; i < packages.size(); ++i) {
    // A package that fails ends the box: the ones behind it are not handled.
    VESK_TRY(OnPackageResult r, handle_package(packages[i], box, has_exchange));
    if (r == OnPackageResult::Break) break;
  }
  return {};
}

ZarvyResult<OnPackageResult> Tunnel::handle_package(const protocol::DynamicPackage& p, const UdpPackageBox& box,
                                            bool update_key) {
  const MixAesKey& key = box.box.key;
  switch (p.cmd_code()) {
    case PackageCmdCode::SynTunnel: {
      const auto& syn = p.as<protocol::SynTunnel>();
      // Checked before anything is learnt or changed, so a handshake naming another device touches
      // neither the container nor the state.
      VESK_TRY(uint64_t t, tunnel_internal::handshake_timestamp(syn.from_device_desc, box.box.remote, "SynTunnel"));
      auto container = owner();
      if (!container) return ZarvyError(ZarvyErrorCode::ErrorState, "tunnel's dead");
      // The remote's device is learnt before the tunnel turns active: what was queued for the
      // remote leaves as it does, and the answers it brings back may be answered at once.
      VESK_TRY(OnPackageResult handed, container->on_syn_tunnel(syn, box));
      // Fails if the tunnel died while the container was at work; then no answer is sent.
      VESK_TRY(active(key, update_key, t));
      // Echoes the sequence of the SynTunnel it answers. It goes out through send_box under the
      // key the handshake came with, which can differ from the tunnel's own when the box had no
      // Exchange.
      protocol::AckTunnel ack{0, 0, syn.sequence, 0, 0, static_cast<uint16_t>(kMtu), container->answer_device()};
      PackageBox answer(remote_id_, key);
      answer.push(std::move(ack));
      (void)send_box(answer);
      return handed;
    }
    case PackageCmdCode::AckTunnel: {
      const auto& ack = p.as<protocol::AckTunnel>();
      VESK_TRY(uint64_t t, tunnel_internal::handshake_timestamp(ack.to_device_desc, box.box.remote, "AckTunnel"));
      auto container = owner();
      if (!container) return ZarvyError(ZarvyErrorCode::ErrorState, "tunnel's dead");
      // As with a SynTunnel, the container comes first. If it fails, the tunnel is not activated.
      VESK_TRY(OnPackageResult handed, container->on_ack_tunnel(ack, box));
      VESK_TRY(active(key, update_key, t));
      return handed;
    }
    case PackageCmdCode::AckAckTunnel:
    case PackageCmdCode::PingTunnelResp:
      // These have no further content to deliver; their worth is the refreshed time of last
      // contact.
      VESK_TRY(active(key, update_key, std::nullopt));
      return OnPackageResult::Handled;
    case PackageCmdCode::PingTunnel: {
      // Answered only on an Active tunnel: while Connecting, active() succeeds without a change,
      // send_package refuses, and the ping still counts as handled.
      VESK_TRY(active(key, update_key, std::nullopt));
      const auto& ping = p.as<protocol::PingTunnel>();
      (void)send_package(protocol::PingTunnelResp{ping.package_id, now_zarvy(), 0});
      return OnPackageResult::Handled;
    }
    case PackageCmdCode::Datagram:
    case PackageCmdCode::SessionData:
    case PackageCmdCode::TcpSynConnection: {
      VESK_TRY(active(key, update_key, std::nullopt));
      auto container = owner();
      // The tunnel can die between active() and this read, so the container is checked again.
      if (!container) return ZarvyError(ZarvyErrorCode::ErrorState, "tunnel's dead");
      if (p.cmd_code() == PackageCmdCode::Datagram) return container->on_datagram(p.as<protocol::Datagram>(), box);
      if (p.cmd_code() == PackageCmdCode::SessionData) {
        return container->on_session_data(p.as<protocol::SessionData>(), box);
      }
      const auto& syn = p.as<protocol::TcpSynConnection>();
      auto id = syn.from_device_desc.desc_device_id();
      // The device inside the package must be the one the box came from; one without an id is
      // refused as well.
      if (!id || *id != box.box.remote) {
        return ZarvyError(ZarvyErrorCode::InvalidInput, "TcpSynConnection device is not the sender");
      }
      return container->on_tcp_syn_connection(syn, box);
    }
    default:
      // Not a tunnel's package: left to whoever routed it here.
      return OnPackageResult::Continue;
  }
}

}  // namespace vesk_wuq::udp
