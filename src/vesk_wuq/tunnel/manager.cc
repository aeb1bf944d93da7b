/*
 * Receives tunnel traffic for one stack and routes it to the container of the device that sent it,
 * making that container first when the opening package is an acceptable handshake. Each entry
 * point looks the sender up in the map, and a sender found nowhere must introduce itself as the
 * device the box or connection came from. Callers hold containers through shared guards, and the
 * guard's reference count is what the recycle pass reads to decide whether a container is still in
 * use. Closing sets a flag and empties the map in one locked step, so no container is added to the
 * map afterwards.
 */
#include "vesk_wuq/tunnel/manager.h"

#include <malloc.h>

#include "vesk_base/base/log.h"
#include "vesk_base/base/time.h"

namespace vesk_wuq {

namespace {
constexpr const char* kTarget = "vesk_wuq::tunnel::manager";
constexpr const char* kNotSyn = "tunnel's first package shoud be SynTunnel";

}  // namespace

std::shared_ptr<TunnelManager> TunnelManager::create(std::weak_ptr<ContainerStack> stack,
                                                     TunnelContainerConfig config) {
  auto m = std::make_shared<TunnelManager>(Private{}, stack, config);
  if (auto s = stack.lock()) {
    std::weak_ptr<TunnelManager> weak = m;
    // The callback holds the manager weakly, so a pending alarm never keeps it alive; a firing
    // after its end does nothing.
    m->recycle_.attach(s->alarms().create_alarm([weak] {
      if (auto self = weak.lock()) self->tick();
    }), s->alarms().clock());
    m->recycle_.start(s->alarms().clock().now());  // the first pass at once
  }
  return m;
}

TunnelManager::TunnelManager(Private, std::weak_ptr<ContainerStack> stack, TunnelContainerConfig config)
    : stack_(std::move(stack)), config_(config) {}

// Returning early when the stack is gone or the manager closed also skips `after_pass`, so such a
// tick does not ask for another.
void TunnelManager::tick() {
  auto s = stack_.lock();
  if (!s || is_closed()) return;
  check_recycle(vesk_base::system_time_to_zarvy_time(s->alarms().clock().system_now()));
  s->device_cache().sweep();  // what strangers' handshakes left goes without waiting for a lookup
  // Asked after the removals, so a pass that empties the map ends the series. The predicate takes
  // `mutex_` itself, so the lock must not be held here.
  recycle_.after_pass([this] {
    std::shared_lock map_lock(mutex_);
    return !containers_.empty();
  });
}

void TunnelManager::wake_recycle() {
  if (stack_.lock()) recycle_.wake();
}

std::string TunnelManager::to_string() const {
  auto s = stack_.lock();
  return "TunnelManager{local:" + (s ? s->local_id().to_string() : std::string("?")) + "}";
}

// Lookup and insert share one exclusive lock, so two threads asking for the same device get the
// same guard. An existing entry returns without a wake, since the pass already has something to
// look at.
TunnelGuard TunnelManager::create_container(const vesk_base::DeviceDesc& remote) {
  auto id = vesk_base::device_id(remote);
  VESK_LOG_DEBUG(kTarget, "{} create new tunnel container of remote {}", to_string(),
                 id ? id->to_string() : std::string("?"));
  TunnelGuard guard;
  {
    std::unique_lock lock(mutex_);
    // Not put in the map: the caller's guard is the sole owner, and dropping it resets the
    // container.
    if (closed_) return std::make_shared<ContainerRef>(TunnelContainer::create(stack_, remote, config_));
    if (auto it = containers_.find(*id); it != containers_.end()) return it->second.guard;
    // `guard` is a second reference beside the map's, so a pass that runs before the return counts
    // the container as held.
    guard = std::make_shared<ContainerRef>(TunnelContainer::create(stack_, remote, config_));
    containers_.emplace(*id, Keeper{std::nullopt, guard});
  }
  // Comes after the insert: a pass that found the map empty and chose not to continue is then
  // followed by this wake, and the new container still gets its passes.
  wake_recycle();
  return guard;
}

bool TunnelManager::is_closed() const {
  std::shared_lock lock(mutex_);
  return closed_;
}

// The returned copy counts as a holder, so a container is not removed while a caller is still
// using the guard it got here.
std::optional<TunnelGuard> TunnelManager::container_of(const DeviceId& remote) const {
  std::shared_lock lock(mutex_);
  auto it = containers_.find(remote);
  if (it == containers_.end()) return std::nullopt;
  return it->second.guard;
}

// Removal takes at least two passes: one finds the container unheld and sets a deadline, a later
// one finds that deadline past. Being held at any pass in between clears the mark and the wait
// starts over.
void TunnelManager::check_recycle(uint64_t now) {
  std::vector<TunnelGuard> gone;
  std::unique_lock lock(mutex_);
  // Ids are gathered first because erasing inside the loop would invalidate its iterator.
  std::vector<DeviceId> expired;
  for (auto& [id, k] : containers_) {
    // One reference is the map's own. `container_of` and `create_container` copy a guard only
    // under `mutex_`, so neither can revive a container between this count and its removal.
    if (k.guard.use_count() >= 2) {
      k.recycle_deadline.reset();
    } else if (!k.recycle_deadline) {
      // `now` must be in microseconds too: a `retain_timeout` of 60 s adds 60,000,000.
      k.recycle_deadline = now + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                            k.guard->container()->config().retain_timeout)
                                                            .count());
    } else if (*k.recycle_deadline < now) {
      // Strictly past: marked at 3 s with 60 s to wait, a container survives the pass at 63 s and
      // goes at 64 s.
      expired.push_back(id);
    }
  }
  auto steady = std::chrono::steady_clock::now();
  // The log limiter follows the stack's own clock, so a manual clock governs it as well; the real
  // one serves when the stack is gone.
  if (auto s = stack_.lock()) steady = s->alarms().clock().now();
  for (const auto& id : expired) {
    auto it = containers_.find(id);
    uint64_t held = 0;
    // One allowance covers both lines, so a removal is logged in full or just counted.
    if (expire_log_.allow(steady, held)) {
      VESK_LOG_INFO(kTarget, "{} expired at {} ({} more not logged)", it->second.guard->container()->to_string(),
                    *it->second.recycle_deadline, held);
      VESK_LOG_INFO(kTarget, "{} will remove tunnel for not used, channel={}", to_string(), id.to_string());
    }
    // Moved out before the erase, which would otherwise destroy the last guard, and so reset the
    // container, under `mutex_`.
    gone.push_back(std::move(it->second.guard));
    containers_.erase(it);
  }
  gone_since_trim_ += gone.size();
  // The count adds up across passes: 40 removals and then 30 make 70, which trims and starts again
  // from 0.
  const bool trim = gone_since_trim_ >= kTrimAfter;
  if (trim) gone_since_trim_ = 0;
  lock.unlock();
  // The containers go here, with nothing held. After a crowd of them, what the allocator keeps
  // goes back to the system, or a burst of short-lived strangers would leave the process large
  // for good; one device now and then is not worth the walk over the heap.
  gone.clear();
#ifdef __GLIBC__
  if (trim) (void)::malloc_trim(0);
#endif
}

void TunnelManager::close() {
  std::map<DeviceId, Keeper> taken;
  {
    // Flag and swap share one lock, so a concurrent `create_container` either got its entry in and
    // has it reset below, or sees `closed_`. A second close returns at once.
    std::unique_lock lock(mutex_);
    if (closed_) return;
    closed_ = true;
    taken.swap(containers_);
  }
  recycle_.stop();
  // Reset by hand, since others may still hold guards and dropping the map's reference alone would
  // leave their containers running.
  for (auto& [id, k] : taken) k.guard->container()->reset();
}

std::string TunnelManager::on_statistic() const {
  std::shared_lock lock(mutex_);
  return "TunnelCount: " + std::to_string(containers_.size());
}

ZarvyResult<void> TunnelManager::on_udp_package_box(const udp::UdpPackageBox& box) {
  if (is_closed()) return ZarvyError(ZarvyErrorCode::ErrorState, "stack closed");
  VESK_LOG_TRACE(kTarget, "{} on_udp_package_box from remote {}", to_string(), box.box.remote.to_string());
  // A known device's box goes on whatever its first package is; the checks below decide only who
  // may get a new container.
  if (auto g = container_of(box.box.remote)) return (*g)->container()->on_udp_package_box(box);
  const protocol::DynamicPackage* first = udp::routing_package(box.box);
  const auto* syn = first ? first->get_if<protocol::SynTunnel>() : nullptr;
  if (!syn) {
    VESK_LOG_DEBUG(kTarget, "{} ignore udp package box from remote:{}, for first package is {}", to_string(),
                   box.box.remote.to_string(), first ? protocol::to_string(first->cmd_code()) : "none");
    return ZarvyError(ZarvyErrorCode::InvalidInput, kNotSyn);
  }
  // The container is the sender's: a SynTunnel naming another device makes none.
  auto id = syn->from_device_desc.desc_device_id();
  // A description that yields no device id is refused as well.
  if (!id || *id != box.box.remote) {
    return ZarvyError(ZarvyErrorCode::InvalidInput, "SynTunnel device is not the sender");
  }
  TunnelGuard g = create_container(syn->from_device_desc.desc);
  return g->container()->on_udp_package_box(box);
}

// Raw data carries no handshake, so it can never make a container. After a close the map is empty
// and this fails the same way.
ZarvyResult<void> TunnelManager::on_udp_raw_data(ByteSpan data, const udp::UdpRawDataContext& ctx) {
  VESK_LOG_TRACE(kTarget, "{} on_udp_raw_data from remote {}", to_string(), ctx.remote.to_string());
  if (auto g = container_of(ctx.remote)) return (*g)->container()->on_udp_raw_data(data, ctx);
  return ZarvyError(ZarvyErrorCode::InvalidInput, kNotSyn);
}

void TunnelManager::on_udp_raw_run(std::span<const ByteSpan> datas, const udp::UdpRawDataContext& ctx) {
  for (size_t i = 0; i < datas.size(); ++i) {
    VESK_LOG_TRACE(kTarget, "{} on_udp_raw_data from remote {}", to_string(), ctx.remote.to_string());
  }
  // One lookup serves the whole run; with no container the run is dropped without an error.
  if (auto g = container_of(ctx.remote)) (*g)->container()->on_udp_raw_run(datas, ctx);
}

ZarvyResult<void> TunnelManager::on_called(const protocol::SnCalled& called) {
  auto s = stack_.lock();
  if (!s) return ZarvyError(ZarvyErrorCode::ErrorState, "stack closed");
  Bytes work(called.payload.size());
  protocol::MergeDecode ctx = called.payload_context();
  VESK_TRY(protocol::PackageBox box,
           protocol::decode_udp_box(called.payload,
                                    protocol::PackageBoxDecodeContext{s->keystore(), false,
                                                                      MutByteSpan(work.data(), work.size())},
                                    &ctx));
  const protocol::DynamicPackage* first = udp::routing_package(box);
  const auto* syn = first ? first->get_if<protocol::SynTunnel>() : nullptr;
  VESK_LOG_DEBUG(kTarget, "{} on_called from remote {} sequence {}", to_string(), box.remote.to_string(),
                 called.call_seq.to_string());
  if (!syn) {
    VESK_LOG_DEBUG(kTarget, "{} ignore udp package box from remote:{}, for first package is {}", to_string(),
                   box.remote.to_string(), first ? protocol::to_string(first->cmd_code()) : "none");
    return ZarvyError(ZarvyErrorCode::InvalidInput, kNotSyn);
  }
  // The box, its SynTunnel and the call must all name the caller: a super node cannot make us
  // answer one device with another's key.
  auto from = syn->from_device_desc.desc_device_id();
  auto caller = called.peer_info.desc_device_id();
  if (!from || *from != box.remote || !caller || *caller != box.remote) {
    return ZarvyError(ZarvyErrorCode::InvalidInput, "called box is not the caller's");
  }
  if (!syn->from_device_desc.connect_info()) {
    return ZarvyError(ZarvyErrorCode::InvalidInput, "caller's device has no body");
  }
  // Every check on the caller comes before `add_key`, so a refused call leaves no key behind.
  if (box.has_exchange()) {
    const auto& ex = box.packages.front().as<protocol::Exchange>();
    auto signer = ex.from_device_desc.desc_device_id();
    if (!ex.verify(s->local_id()) || !signer || *signer != box.remote) {
      return ZarvyError(ZarvyErrorCode::InvalidInput, "called box's exchange not verified");
    }
    s->keystore().add_key(box.key, box.remote);
  }
  if (is_closed()) return ZarvyError(ZarvyErrorCode::ErrorState, "stack closed");
  // Also finds an existing container, so a known caller passes the same checks as a new one.
  TunnelGuard g = create_container(syn->from_device_desc.desc);
  return g->container()->on_called(called, box);
}

ZarvyResult<OnPackageResult> TunnelManager::on_tcp_interface(std::shared_ptr<tcp::AcceptedConnection> accepted,
                                                             const protocol::PackageBox& first) {
  // `sender` may refer into `accepted`, so it is read only before `accepted` is moved.
  const DeviceId& sender = accepted->remote_device_id();
  if (auto g = container_of(sender)) return (*g)->container()->on_tcp_interface(std::move(accepted), first);
  const protocol::DynamicPackage* p = udp::routing_package(first);
  // Stays null when there is no routing package or it is neither handshake, which the check below
  // refuses.
  const vesk_base::Device* from = nullptr;
  if (p) {
    if (const auto* syn = p->get_if<protocol::SynTunnel>()) from = &syn->from_device_desc;
    if (const auto* tsyn = p->get_if<protocol::TcpSynConnection>()) from = &tsyn->from_device_desc;
  }
  if (!from) {
    return ZarvyError(ZarvyErrorCode::InvalidInput,
                      "tunnel's tcp interface's first package shoud be SynTunnel or TcpSynConnection");
  }
  auto id = from->desc_device_id();
  if (!id || *id != sender) return ZarvyError(ZarvyErrorCode::InvalidInput, "first package's device is not the sender");
  if (is_closed()) return ZarvyError(ZarvyErrorCode::ErrorState, "stack closed");
  TunnelGuard g = create_container(from->desc);
  return g->container()->on_tcp_interface(std::move(accepted), first);
}

}  // namespace vesk_wuq
