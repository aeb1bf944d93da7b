/*
 * Routes commands, raw data, timer ticks and scheduling passes to one channel per remote device. A
 * command enters through read_commands and on_datagram, which may create the channel; raw data
 * only looks one up. lock_ guards the channel map, the speeds and their histories, while
 * busy_lock_ guards the list of channels to tick, and the two are not held together here. Handing
 * out a shared_ptr to a channel also keeps it in the map, because on_schedule takes a use count
 * above one as a sign of use.
 */
#include "vesk_wuq/ndn/channel/manager.h"

#include <fmt/format.h>

#include "vesk_base/base/log.h"

namespace vesk_wuq::ndn {

namespace {

constexpr const char* kTarget = "vesk_wuq::ndn::channel::manager";

// A channel's remote through its tunnel container and the command port.
class ContainerLink final : public ChannelLink {
 public:
  // remote_ is read through guard_, not the parameter, which has been moved from by then. This
  // relies on guard_ being declared before remote_.
  ContainerLink(TunnelGuard guard, DatagramTunnelGuard commands)
      : guard_(std::move(guard)), commands_(std::move(commands)), remote_(guard_->container()->remote_id()) {}
  const DeviceId& remote() const override { return remote_; }
  ZarvyResult<DynamicTunnel> default_tunnel() const override { return guard_->container()->default_tunnel(); }
  uint32_t generate_sequence() override { return guard_->container()->generate_sequence().value; }
  ZarvyResult<void> send_command(ByteSpan payload, DatagramOptions& options) override {
    return commands_.tunnel().send_to(payload, options, remote_, kChannelCommandPort);
  }

 private:
  TunnelGuard guard_;
  DatagramTunnelGuard commands_;
  DeviceId remote_;
};

}  // namespace

std::shared_ptr<ChannelManager> ChannelManager::create(std::weak_ptr<TunnelManager> tunnels,
                                                       DatagramTunnelGuard commands,
                                                       std::shared_ptr<ChannelEvents> events,
                                                       const NdnChannelConfig& config, const vesk_base::Clock& clock,
                                                       Post post, std::string local) {
  // One clock reading serves both histories, so download and upload start from the same moment.
  const uint64_t now = zarvy_now(clock);
  return std::make_shared<ChannelManager>(std::move(tunnels), std::move(commands), std::move(events), config, clock,
                                          std::move(post), std::move(local), new_history(config, now),
                                          new_history(config, now));
}

// The clock is kept by reference and must outlive the manager. display_ is built from the member
// local_, declared before it, as the parameter is already moved from.
ChannelManager::ChannelManager(std::weak_ptr<TunnelManager> tunnels, DatagramTunnelGuard commands,
                               std::shared_ptr<ChannelEvents> events, const NdnChannelConfig& config,
                               const vesk_base::Clock& clock, Post post, std::string local, HistorySpeed download,
                               HistorySpeed upload)
    : tunnels_(std::move(tunnels)),
      commands_(std::move(commands)),
      events_(std::move(events)),
      config_(config),
      clock_(clock),
      post_(std::move(post)),
      local_(std::move(local)),
      display_(fmt::format("ChannelManager:{{local:{}}}", local_)),
      download_history_(std::move(download)),
      upload_history_(std::move(upload)) {}

// The manager must already be owned by a shared_ptr: read_commands takes weak_from_this(), and an
// empty one would leave the waker unable to continue. The first read runs inside this call, later
// ones as posted jobs.
void ChannelManager::start() { read_commands(); }

// Drains the port batch by batch until recv_v has nothing to give. The waker holds only a weak
// handle, so a waiting read does not keep the manager alive, and it locks again inside the posted
// job because the manager may go between the two.
void ChannelManager::read_commands() {
  std::weak_ptr<ChannelManager> weak = weak_from_this();
  for (;;) {
    auto batch = commands_.tunnel().recv_v([weak] {
      auto self = weak.lock();
      if (!self) return;
      self->post_([weak] {
        if (auto s = weak.lock()) s->read_commands();
      });
    });
    if (!batch) return;  // the waker posts the next read
    for (const auto& d : *batch) {
      // A failed command is logged and skipped, so the rest of the batch is still handled.
      auto r = on_datagram(d);
      if (!r) VESK_LOG_DEBUG(kTarget, "{} drop command from {}: {}", display_, d.source.remote.to_string(),
                             r.error().to_string());
    }
  }
}

std::shared_ptr<Channel> ChannelManager::channel_of(const DeviceId& remote) const {
  std::shared_lock l(lock_);
  auto it = channels_.find(remote);
  return it == channels_.end() ? nullptr : it->second.channel;
}

// The container is fetched before lock_ is taken, so two callers can get here for the same device.
// The second look under the exclusive lock makes the later one return the first one's channel. Its
// spare guard is declared before the lock and so is released after it.
ZarvyResult<std::shared_ptr<Channel>> ChannelManager::create_channel(const vesk_base::DeviceDesc& remote) {
  auto tunnels = tunnels_.lock();
  if (!tunnels) return ZarvyError(ZarvyErrorCode::ErrorState, "stack closed");
  TunnelGuard guard = tunnels->create_container(remote);
  if (!guard) return ZarvyError(ZarvyErrorCode::Failed, "no tunnel container");
  const DeviceId id = guard->container()->remote_id();
  std::unique_lock l(lock_);
  auto it = channels_.find(id);
  if (it != channels_.end()) return it->second.channel;
  VESK_LOG_INFO(kTarget, "{} create channel on {}", display_, id.to_string());
  auto channel = Channel::create(std::make_shared<ContainerLink>(std::move(guard), commands_), events_, config_,
                                 clock_, post_, local_);
  // Both handles in the hook are weak. A strong channel handle would hold the use count above one,
  // and on_schedule would never see the channel as idle.
  std::weak_ptr<ChannelManager> weak = weak_from_this();
  std::weak_ptr<Channel> weak_channel = channel;
  channel->set_on_busy([weak, weak_channel] {
    if (auto self = weak.lock()) self->mark_busy(weak_channel);
  });
  channels_.emplace(id, Entry{channel, std::nullopt});
  return channel;
}

ZarvyResult<std::shared_ptr<Channel>> ChannelManager::create_channel(const DownloadSource& source) {
  // An existing channel is enough, so a source without a description fails only when a channel
  // would have to be made.
  if (auto c = channel_of(source.target)) return c;
  if (!source.desc) return ZarvyError(ZarvyErrorCode::NotFound, "device desc not cached");
  return create_channel(*source.desc);
}

ZarvyResult<void> ChannelManager::on_raw_data(const DeviceId& remote, ByteSpan data, const DynamicTunnel& raw) {
  auto channel = channel_of(remote);
  if (!channel) return ZarvyError(ZarvyErrorCode::NotFound, "channel not exists");
  return channel->on_raw_data(data, raw);
}

void ChannelManager::on_raw_run(const DeviceId& remote, std::span<const ByteSpan> frames, const DynamicTunnel& raw) {
  if (auto channel = channel_of(remote)) channel->on_raw_run(frames, raw);
}

// For a device without a channel, the description comes from the container already open to it, as
// the datagram itself supplies only the device id.
ZarvyResult<void> ChannelManager::on_datagram(const Datagram& datagram) {
  auto channel = channel_of(datagram.source.remote);
  if (!channel) {
    auto tunnels = tunnels_.lock();
    if (!tunnels) return ZarvyError(ZarvyErrorCode::ErrorState, "stack closed");
    auto guard = tunnels->container_of(datagram.source.remote);
    if (!guard) return ZarvyError(ZarvyErrorCode::NotFound, "no tunnel container");
    VESK_TRY(channel, create_channel((*guard)->container()->remote_desc()));
  }
  return channel->on_datagram(datagram);
}

// Sums speeds and ages idle channels in one walk under the exclusive lock. With a time-out of 60
// s, a channel first found unheld at 100 s gets the deadline 160 s, survives a pass at exactly 160
// s and is dropped by the next later one. Being held at a pass in between clears the deadline.
void ChannelManager::on_schedule(uint64_t now) {
  std::vector<std::shared_ptr<Channel>> dropped;  // released after the lock
  std::vector<std::shared_ptr<Channel>> kept;
  std::unique_lock l(lock_);
  uint64_t down = 0;
  uint64_t up = 0;
  uint64_t down_sessions = 0;
  uint64_t up_sessions = 0;
  for (auto it = channels_.begin(); it != channels_.end();) {
    auto& [id, entry] = *it;
    const auto [d, u] = entry.channel->calc_speed(now);
    down += d;
    up += u;
    down_sessions += entry.channel->download_session_count();
    up_sessions += entry.channel->upload_session_count();
    // The map's own handle counts as one. This test must come before the push into kept, which
    // adds another.
    if (entry.channel.use_count() > 1) {  // a session or a download holds it
      entry.idle_deadline.reset();
    } else if (entry.idle_deadline && *entry.idle_deadline < now) {
      VESK_LOG_INFO(kTarget, "{} {} expired at {}", display_, entry.channel->to_string(), *entry.idle_deadline);
      dropped.push_back(std::move(entry.channel));
      it = channels_.erase(it);
      continue;
    } else if (!entry.idle_deadline) {
      entry.idle_deadline = now + micros_of(config_.idle_timeout);
    }
    kept.push_back(entry.channel);
    ++it;
  }
  // The sums are 64-bit and capped: two channels at 3,000,000,000 each are reported as
  // 4,294,967,295 instead of wrapping.
  download_speed_ = static_cast<uint32_t>(std::min<uint64_t>(down, UINT32_MAX));
  upload_speed_ = static_cast<uint32_t>(std::min<uint64_t>(up, UINT32_MAX));
  // Without sessions the history gets nullopt, which keeps an idle pass apart from a measured
  // speed of zero.
  download_history_.update(down_sessions > 0 ? std::optional<uint32_t>(download_speed_) : std::nullopt, now);
  upload_history_.update(up_sessions > 0 ? std::optional<uint32_t>(upload_speed_) : std::nullopt, now);
  // tick_soon runs without lock_. The handles in kept keep the channels alive even if close()
  // empties the map meanwhile.
  l.unlock();
  // An idle channel is ticked once a pass: what lingers past its time goes then.
  for (const auto& c : kept) c->tick_soon();
}

// The callback is copied under busy_lock_ and run after it, so it may call busy_count() or
// set_on_busy() without deadlocking on this mutex.
void ChannelManager::mark_busy(std::weak_ptr<Channel> channel) {
  std::function<void()> on_busy;
  {
    std::lock_guard l(busy_lock_);
    busy_.push_back(std::move(channel));
    on_busy = on_busy_;
  }
  if (on_busy) on_busy();
}

void ChannelManager::set_on_busy(std::function<void()> on_busy) {
  std::lock_guard l(busy_lock_);
  on_busy_ = std::move(on_busy);
}

size_t ChannelManager::busy_count() const {
  std::lock_guard l(busy_lock_);
  return busy_.size();
}

// Works in three steps: copy the list under the lock, tick without it, then remove the idle
// entries under it again. If A, B and C are taken, B goes idle and D is appended meanwhile, the
// list ends as A, C, D. If B turned busy again during the tick, its new entry lies past the taken
// ones and stays.
void ChannelManager::on_time_escape(uint64_t now) {
  size_t taken = 0;
  {
    std::lock_guard l(busy_lock_);
    taken = busy_.size();
    if (taken == 0) return;
    ticked_.clear();
    // Expired channels are pushed as null, so that index i means the same channel in busy_,
    // ticked_ and went_idle_. The next loop counts them as idle, which removes them.
    for (const auto& w : busy_) ticked_.push_back(w.lock());
  }
  went_idle_.assign(taken, false);
  bool any_idle = false;
  for (size_t i = 0; i < taken; ++i) {
    went_idle_[i] = !ticked_[i] || ticked_[i]->on_time_escape(now);
    any_idle = any_idle || went_idle_[i];
  }
  if (any_idle) {
    std::lock_guard l(busy_lock_);
    size_t kept = 0;
    for (size_t i = 0; i < busy_.size(); ++i) {
      // The bound is tested first because went_idle_ has only as many elements as were taken.
      if (i < taken && went_idle_[i]) continue;
      if (kept != i) busy_[kept] = std::move(busy_[i]);
      ++kept;
    }
    busy_.resize(kept);
  }
  ticked_.clear();  // a channel's last handle may go here, outside every lock
}

// Swapping the map out lets the channels close without lock_ held, and lookups made from then on
// find none of them.
void ChannelManager::close() {
  std::map<DeviceId, Entry> channels;
  {
    std::unique_lock l(lock_);
    channels.swap(channels_);
  }
  for (const auto& [id, entry] : channels) {
    entry.channel->close(ZarvyError(ZarvyErrorCode::Interrupted, "stack closed"));
  }
}

std::string ChannelManager::on_statistic() const {
  std::shared_lock l(lock_);
  uint64_t up = 0;
  uint64_t down = 0;
  for (const auto& [id, entry] : channels_) {
    up += entry.channel->upload_session_count();
    down += entry.channel->download_session_count();
  }
  return fmt::format("ChannelCount: {}, UploadSessionCount:{}, DownloadSessionCount:{}", channels_.size(), up, down);
}

// The figure from the latest on_schedule pass, zero before the first.
uint32_t ChannelManager::download_speed() const {
  std::shared_lock l(lock_);
  return download_speed_;
}

uint32_t ChannelManager::upload_speed() const {
  std::shared_lock l(lock_);
  return upload_speed_;
}

}  // namespace vesk_wuq::ndn
