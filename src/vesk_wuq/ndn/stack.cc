/*
 * Builds the service and runs it from one alarm that is set anew after each tick. open() does the
 * steps that can fail before the object exists; start() creates the alarm, tick() does the work
 * and picks the next time, and wake() pulls a sleeping alarm forward. The alarm and its sleeping
 * flag are shared between threads under timer_lock_, which is not held while the channels and
 * chunks are ticked. The download functions at the end make a task with its reader and put the
 * task into the download tree.
 */
#include "vesk_wuq/ndn/stack.h"

#include <fmt/format.h>

#include <algorithm>

#include "vesk_wuq/ndn/mem_store.h"

namespace vesk_wuq::ndn {

ZarvyResult<std::shared_ptr<NdnService>> NdnService::open(Parts parts) {
  if (!parts.store) parts.store = std::make_unique<MemChunkStore>();
  auto raw = RawCacheManager::create(parts.config, parts.local, parts.threads);
  VESK_TRY(RootTask root, RootTask::create(parts.config.channel.history_speed, parts.alarms.clock()));
  // Bound as the last step that can fail, so an error in building the trees leaves the port alone.
  VESK_TRY(DatagramTunnelGuard port, parts.datagrams.bind(kChannelCommandPort));
  return std::make_shared<NdnService>(parts, std::move(port), std::move(raw), std::move(root));
}

// Moves the store out of `parts`. The chunk manager must come first, since the default events and
// the download services are built on it.
NdnService::NdnService(Parts& parts, DatagramTunnelGuard port, std::shared_ptr<RawCacheManager> raw, RootTask root)
    : config_(parts.config),
      clock_(parts.alarms.clock()),
      alarms_(parts.alarms),
      post_(parts.post),
      raw_(std::move(raw)),
      root_(std::move(root)) {
  chunks_ = std::make_unique<ChunkManager>(raw_, std::make_unique<EmptyChunkWrapper>(std::move(parts.store)), post_,
                                           parts.local, parts.threads);
  std::shared_ptr<ChannelEvents> events = parts.events;
  if (!events) {
    // The address holds although RootTask was moved in: the roots live in an Impl behind a
    // pointer.
    UploadRoot* uploads = &root_.upload();
    events = std::make_shared<StoreUploadEvents>(*chunks_, [uploads](const std::shared_ptr<UploadSession>& s) {
      (void)uploads->add_task({}, s);
    });
  }
  channels_ = ChannelManager::create(parts.tunnels, std::move(port), std::move(events), config_.channel, clock_,
                                     post_, parts.local);
  downloads_ = std::make_shared<DownloadServices>(DownloadServices{*chunks_, channels_, post_});
}

NdnService::~NdnService() {
  stop();
  channels_->close();
}

// Needs the shared_ptr made by open(), because the callbacks take weak_from_this(); the
// constructor could not do this.
void NdnService::start() {
  channels_->start();
  std::weak_ptr<NdnService> weak = weak_from_this();
  channels_->set_on_busy([weak] {
    if (auto self = weak.lock()) self->wake();
  });
  auto timer = alarms_.create_alarm([weak] {
    if (auto self = weak.lock()) self->tick();
  });
  std::lock_guard l(timer_lock_);
  timer_ = std::move(timer);
  sleeping_ = false;
  timer_->set(clock_.now());
}

// Taking the alarm out under the lock makes a tick already under way find none and not set it
// again.
void NdnService::stop() {
  std::unique_ptr<vesk_base::Alarm> timer;
  {
    std::lock_guard l(timer_lock_);
    timer = std::move(timer_);
  }
  if (timer) timer->cancel();
  timer.reset();  // outside the lock: a wake() waiting for it would hold up the alarm's release
}

void NdnService::tick() {
  // The interval counts from the tick's start: after 3 ms of work the next tick is 7 ms away,
  // after 12 ms it is due at once.
  const auto started = clock_.now();
  on_time_escape(zarvy_now(clock_));
  // A slow tick is followed by the next at once, never by a full extra sleep.
  const auto took = clock_.now() - started;
  const auto interval = config_.atomic_interval;
  std::lock_guard l(timer_lock_);
  if (!timer_) return;
  auto next = took >= interval ? clock_.now() : started + interval;
  // Read under the lock that wake() takes: a channel listed after this read finds the timer
  // asleep and wakes it.
  sleeping_ = channels_->busy_count() == 0;
  if (sleeping_) {
    // Idle channels need no tick: the next one that matters is the scheduling pass.
    const uint64_t due = last_schedule_.load() + micros_of(config_.schedule_interval) + 1;
    // The 1 µs in `due` is needed because a pass wants strictly more than the interval. The wait
    // is computed in zarvy time and added to the alarm's clock as a length, as the two scales
    // differ.
    const uint64_t now = zarvy_now(clock_);
    if (due > now) next = std::max(next, clock_.now() + std::chrono::microseconds(due - now));
  }
  timer_->set(next);
}

void NdnService::wake() {
  std::lock_guard l(timer_lock_);
  // An awake timer has a tick coming within the interval anyway, so repeated calls cost nothing.
  if (!timer_ || !sleeping_) return;
  sleeping_ = false;
  timer_->set(clock_.now());
}

void NdnService::on_time_escape(uint64_t now) {
  const uint64_t last = last_schedule_.load();
  // The first comparison keeps the unsigned difference from wrapping when the time steps back; no
  // pass runs until it is past `last` again.
  if (now > last && now - last > micros_of(config_.schedule_interval)) {
    channels_->on_schedule(now);
    (void)root_.download().group()->calc_speed(now);
    (void)root_.upload().group()->calc_speed(now);
    chunks_->on_schedule(now);
    last_schedule_.store(now);
  }
  channels_->on_time_escape(now);
}

std::string NdnService::on_statistic() const {
  return fmt::format("{}\n{}", channels_->on_statistic(), chunks_->on_statistic());
}

// `group` is used as a path: "app/" gets a counter name below it, while "app" would make that the
// task's own name.
ZarvyResult<std::pair<std::shared_ptr<ChunkTask>, std::unique_ptr<ChunkTaskReader>>> download_chunk(
    NdnService& service, const ChunkId& chunk, std::optional<std::string> group,
    std::unique_ptr<DownloadContext> context) {
  VESK_TRY(auto made, ChunkTask::reader(service.downloads(), chunk, std::move(context)));
  auto added = service.root().download().add_task(group.value_or(""), made.first);
  if (!added) return added.error();  // the reader goes with it and cancels the task
  return made;
}

ZarvyResult<std::pair<std::shared_ptr<ChunkListTask>, std::unique_ptr<ChunkListTaskReader>>> download_file(
    NdnService& service, const vesk_base::File& file, std::optional<std::string> group,
    std::unique_ptr<DownloadContext> context) {
  VESK_TRY(ChunkListDesc list, ChunkListDesc::from_file(file));
  VESK_TRY(vesk_base::ObjectId id, file.desc.calculate_id());
  return download_chunk_list(service.downloads(), service.root().download(), id.to_string(), std::move(list),
                             std::move(group), std::move(context));
}

}  // namespace vesk_wuq::ndn
