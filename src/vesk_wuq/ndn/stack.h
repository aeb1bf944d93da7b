// The named-data service of one stack: its chunk manager over the chunk store uploads read
// from, its channel manager on datagram port 1, its download and upload trees, and the one
// timer that drives them: a tick every `ndn.atomic_interval` (10 ms) ticks every channel, and
// at most once per `ndn.schedule_interval` (1 s) a scheduling pass sums speeds, drops idle
// channels and drains the chunk downloaders. While no channel has work the timer sleeps to the
// next scheduling pass instead, and the first channel to get work wakes it. The stack wires it
// from what it owns.
//
//   VESK_TRY(auto ndn, NdnService::open(NdnService::Parts{config.ndn, alarms, post, id,
//                                                         tunnels, *datagrams, std::move(store)}));
//   ndn->start();                                         // the timer runs until stop()
//   VESK_TRY(auto got, download_chunk(*ndn, chunk, std::nullopt, std::move(context)));
//   got.second->read(buf, [](ZarvyResult<size_t> n) { ... });
//
// Without a chunk store the service serves from an empty in-memory one; without event handler
// it uploads whatever its store holds and answers NotFound for the rest. The timer holds the
// service weakly: a service released by its stack stops ticking.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "vesk_base/base/clock.h"
#include "vesk_wuq/datagram/manager.h"
#include "vesk_wuq/ndn/channel/manager.h"
#include "vesk_wuq/ndn/chunk/chunk_list_task.h"
#include "vesk_wuq/ndn/chunk/chunk_task.h"
#include "vesk_wuq/ndn/root.h"
#include "vesk_wuq/tunnel/manager.h"

namespace vesk_wuq::ndn {

class NdnService : public std::enable_shared_from_this<NdnService> {
 public:
  struct Parts {
    NdnConfig config;
    // The service's one time source: its timer and every time it reads, through `alarms.clock()`.
    vesk_base::AlarmFactory& alarms;
    Post post;
    std::string local;
    std::weak_ptr<TunnelManager> tunnels;
    DatagramManager& datagrams;
    std::unique_ptr<ChunkReader> store;       // none: an empty in-memory store
    std::shared_ptr<ChannelEvents> events;    // none: serve what the store holds
    // What the chunk hashing and the raw cache's page faulting run on, beside the receiving
    // threads; none: they run on the threads that need them. Outlives the service.
    vesk_base::Executor* threads = nullptr;
  };

  // Binds datagram port 1 (its error when taken) and makes the managers and trees.
  static ZarvyResult<std::shared_ptr<NdnService>> open(Parts parts);
  ~NdnService();

  // Arms the timer; call from the alarms' thread.
  void start();
  // Stops the timer: no tick runs after it returns. Call from the alarms' thread.
  void stop();
  // One tick at zarvy time `now`: the scheduling pass when due, then every channel's tick.
  void on_time_escape(uint64_t now);
  // Whether the last tick ran a scheduling pass.
  uint64_t last_schedule() const { return last_schedule_.load(); }

  ChunkManager& chunk_manager() { return *chunks_; }
  ChannelManager& channel_manager() { return *channels_; }
  const std::shared_ptr<ChannelManager>& channels() const { return channels_; }
  RootTask& root() { return root_; }
  const std::shared_ptr<DownloadServices>& downloads() const { return downloads_; }
  // The channel manager's line, then the chunk manager's.
  std::string on_statistic() const;

  NdnService(Parts& parts, DatagramTunnelGuard port, std::shared_ptr<RawCacheManager> raw, RootTask root);

 private:
  void tick();
  // A channel got work: a sleeping timer ticks now.
  void wake();

  const NdnConfig config_;
  const vesk_base::Clock& clock_;
  vesk_base::AlarmFactory& alarms_;
  const Post post_;
  std::shared_ptr<RawCacheManager> raw_;
  std::unique_ptr<ChunkManager> chunks_;
  std::shared_ptr<ChannelManager> channels_;
  RootTask root_;
  std::shared_ptr<DownloadServices> downloads_;
  std::atomic<uint64_t> last_schedule_{0};
  // Guards the timer against wake() from other threads.
  std::mutex timer_lock_;
  std::unique_ptr<vesk_base::Alarm> timer_;
  bool sleeping_ = false;
};

// A chunk task added to the download tree under `group` (the root without one) and its reader.
ZarvyResult<std::pair<std::shared_ptr<ChunkTask>, std::unique_ptr<ChunkTaskReader>>> download_chunk(
    NdnService& service, const ChunkId& chunk, std::optional<std::string> group,
    std::unique_ptr<DownloadContext> context);

// The file's chunk list as one task named by the file's id, added under `group`, and its reader.
ZarvyResult<std::pair<std::shared_ptr<ChunkListTask>, std::unique_ptr<ChunkListTaskReader>>> download_file(
    NdnService& service, const vesk_base::File& file, std::optional<std::string> group,
    std::unique_ptr<DownloadContext> context);

}  // namespace vesk_wuq::ndn
