// The named-data channels of one stack, one per remote device: made on demand from the remote's
// description (its tunnel container made or found through the tunnel manager), fed the
// commands of datagram port 1 and the raw piece traffic of the tunnel containers, ticked, their
// speeds summed each scheduling pass, and dropped once nobody else has held them for the idle
// time-out.
//
//   VESK_TRY(auto port1, datagrams.bind(1));
//   auto manager = ChannelManager::create(tunnels, std::move(port1), events, config.ndn.channel, clock, post, id);
//   manager->start();                                  // reads port 1 from now on
//   (void)manager->on_raw_data(container, bytes, raw); // from the containers
//   manager->on_time_escape(now);                      // every timer tick
//
// Raw data never makes a channel; a datagram from a device without one does, through the
// container it came in by. Lock order: this manager's lock, then a channel's.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "vesk_wuq/datagram/manager.h"
#include "vesk_wuq/ndn/chunk/downloader.h"
#include "vesk_wuq/tunnel/manager.h"

namespace vesk_wuq::ndn {

// The virtual port of the channel commands.
inline constexpr uint16_t kChannelCommandPort = 1;

class ChannelManager final : public ChannelSource,
                             public RawDataHandler,
                             public std::enable_shared_from_this<ChannelManager> {
 public:
  static std::shared_ptr<ChannelManager> create(std::weak_ptr<TunnelManager> tunnels, DatagramTunnelGuard commands,
                                                std::shared_ptr<ChannelEvents> events, const NdnChannelConfig& config,
                                                const vesk_base::Clock& clock, Post post, std::string local);
  ChannelManager(std::weak_ptr<TunnelManager> tunnels, DatagramTunnelGuard commands,
                 std::shared_ptr<ChannelEvents> events, const NdnChannelConfig& config, const vesk_base::Clock& clock,
                 Post post, std::string local, HistorySpeed download, HistorySpeed upload);

  // Starts reading the command port; every batch is handled on a posted job.
  void start();

  std::shared_ptr<Channel> channel_of(const DeviceId& remote) const;
  ZarvyResult<std::shared_ptr<Channel>> create_channel(const vesk_base::DeviceDesc& remote);
  // A source's channel from the description it carries: NotFound "device desc not cached" without.
  ZarvyResult<std::shared_ptr<Channel>> create_channel(const DownloadSource& source) override;

  // Raw data of a container's tunnel; NotFound "channel not exists" for a device without one.
  ZarvyResult<void> on_raw_data(const DeviceId& remote, ByteSpan data,
                                const DynamicTunnel& raw) override;
  void on_raw_run(const DeviceId& remote, std::span<const ByteSpan> frames,
                  const DynamicTunnel& raw) override;
  // One command datagram; a device without a channel gets one through its container.
  ZarvyResult<void> on_datagram(const Datagram& datagram);

  // Speeds, the drop of channels idle past the time-out, and a tick asked of every channel
  // kept (an idle one is ticked only then).
  void on_schedule(uint64_t now);
  // Ticks the channels that have work; an idle one costs nothing until it gets some. One
  // caller at a time (the service's timer).
  void on_time_escape(uint64_t now);
  // How many channels the next tick visits.
  size_t busy_count() const;
  // Runs each time a channel turns busy, after it is listed for the next tick: the service's
  // timer wakes from its idle sleep.
  void set_on_busy(std::function<void()> on_busy);
  // Ends every channel's running sessions and forgets the channels: the service is closing.
  void close();
  // "ChannelCount: " n ", UploadSessionCount:" u ", DownloadSessionCount:" d
  std::string on_statistic() const;
  uint32_t download_speed() const;
  uint32_t upload_speed() const;

  // "ChannelManager:{local:" id "}"
  const std::string& to_string() const { return display_; }

 private:
  struct Entry {
    std::shared_ptr<Channel> channel;
    std::optional<uint64_t> idle_deadline;
  };
  void read_commands();
  void mark_busy(std::weak_ptr<Channel> channel);

  const std::weak_ptr<TunnelManager> tunnels_;
  const DatagramTunnelGuard commands_;
  const std::shared_ptr<ChannelEvents> events_;
  const NdnChannelConfig config_;
  const vesk_base::Clock& clock_;
  const Post post_;
  const std::string local_;
  const std::string display_;

  mutable std::shared_mutex lock_;
  HistorySpeed download_history_;
  HistorySpeed upload_history_;
  std::map<DeviceId, Entry> channels_;
  uint32_t download_speed_ = 0;
  uint32_t upload_speed_ = 0;

  // The channels to tick. Channels only append (from their busy hook), so the entries a tick
  // took stay at their places until that tick takes out the ones it found idle.
  mutable std::mutex busy_lock_;
  std::vector<std::weak_ptr<Channel>> busy_;
  std::function<void()> on_busy_;
  // The tick's own scratch, kept to spare an allocation per tick.
  std::vector<std::shared_ptr<Channel>> ticked_;
  std::vector<bool> went_idle_;
};

}  // namespace vesk_wuq::ndn
