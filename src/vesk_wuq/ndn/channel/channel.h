// All named-data traffic between this stack and one remote device: the download sessions that
// fetch chunks from it, the channel tunnels (one per raw tunnel) whose upload sessions serve
// chunks to it, the commands in both directions (Interest and RespInterest as datagrams on
// virtual port 1, pieces, piece controls and estimates as raw tunnel data), the timer tick and
// the speeds. Closed sessions are kept for twice the linger time so late traffic still meets
// them; a dead channel tunnel takes its uploads down with Timeout "tunnel's dead".
//
//   auto channel = Channel::create(link, events, config.ndn.channel, clock, post, "local-id");
//   VESK_TRY(auto session, channel->download(chunk, source, cache, referer, group_path));
//   session->start();
//   (void)channel->on_datagram(datagram);          // from the command port
//   (void)channel->on_raw_data(bytes, raw_tunnel);  // from the remote's tunnel container
//   channel->on_time_escape(now);                   // every timer tick
//
// Lookups run under the channel's lock; every call into a session or a channel tunnel's
// sending happens after it is released. Lock order: channel, then tunnel or uploaders, then
// session.
#pragma once

#include <atomic>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vesk_base/base/clock.h"
#include "vesk_wuq/datagram/tunnel.h"
#include "vesk_wuq/ndn/channel/protocol/v0.h"
#include "vesk_wuq/ndn/channel/session.h"
#include "vesk_wuq/ndn/channel/tunnel.h"
#include "vesk_wuq/ndn/chunk/manager.h"
#include "vesk_wuq/ndn/history_speed.h"

namespace vesk_wuq::ndn {

class Channel;

// What a channel needs of its remote device: the tunnel container and the command port.
class ChannelLink {
 public:
  virtual ~ChannelLink() = default;
  virtual const DeviceId& remote() const = 0;
  // The remote's preferred Active raw tunnel, or the container's error.
  virtual ZarvyResult<DynamicTunnel> default_tunnel() const = 0;
  // The container's next sequence, never 0.
  virtual uint32_t generate_sequence() = 0;
  // Sends a command datagram to virtual port 1 of the remote.
  virtual ZarvyResult<void> send_command(ByteSpan payload, DatagramOptions& options) = 0;
};

// What the service decides for traffic no session knows.
class ChannelEvents {
 public:
  virtual ~ChannelEvents() = default;
  // An Interest with a new session id: start an upload, or answer it.
  virtual void on_newly_interest(const std::shared_ptr<Channel>& channel, const Interest& interest) = 0;
  virtual void on_unknown_piece_data(const PieceDataView& piece, const std::shared_ptr<ChannelTunnel>& tunnel) = 0;
};

// The events of a service that uploads what its chunk store holds: an Interest for a chunk the
// store lacks is answered NotFound at once, so no cache is made for it; a PieceData of an
// unknown session is dropped.
class StoreUploadEvents final : public ChannelEvents {
 public:
  // `on_session` receives every upload started (the service adds it to its upload tree).
  StoreUploadEvents(ChunkManager& chunks, std::function<void(const std::shared_ptr<UploadSession>&)> on_session)
      : chunks_(chunks), on_session_(std::move(on_session)) {}
  void on_newly_interest(const std::shared_ptr<Channel>& channel, const Interest& interest) override;
  void on_unknown_piece_data(const PieceDataView&, const std::shared_ptr<ChannelTunnel>&) override {}

 private:
  ChunkManager& chunks_;
  std::function<void(const std::shared_ptr<UploadSession>&)> on_session_;
};

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  static std::shared_ptr<Channel> create(std::shared_ptr<ChannelLink> link, std::shared_ptr<ChannelEvents> events,
                                         const NdnChannelConfig& config, const vesk_base::Clock& clock, Post post,
                                         const std::string& local);

  const NdnChannelConfig& config() const { return config_; }
  const vesk_base::Clock& clock() const { return clock_; }
  const DeviceId& remote() const { return link_->remote(); }
  // "Channel{local:" id ", remote:" id "}"
  const std::string& to_string() const { return display_; }

  // A new download session over this channel, not started. `source.codec_desc` must be a
  // filled Stream for `chunk`.
  ZarvyResult<std::shared_ptr<DownloadSession>> download(const ChunkId& chunk, DownloadSource source,
                                                         ChunkStreamCache cache,
                                                         std::optional<std::string> referer,
                                                         std::optional<std::string> group_path);
  // Serves `chunk` to the remote's session `session_id` over the remote's default raw tunnel.
  ZarvyResult<std::shared_ptr<UploadSession>> upload(TempSeq session_id, const ChunkId& chunk,
                                                     const ChunkCodecDesc& desc,
                                                     std::unique_ptr<ChunkEncoder> encoder);

  // Upload `session_id` has pieces to send (its cache loaded, or the downloader asked for some
  // again): its tunnel sends what it has room for at once instead of at the next tick.
  void on_upload_ready(TempSeq session_id);

  void interest(const Interest& interest);
  void resp_interest(const RespInterest& resp);
  void send_piece_control(const PieceControl& control);
  TempSeq next_piece_control_sequence() { return control_sequence_.generate(); }

  ZarvyResult<std::shared_ptr<ChannelTunnel>> tunnel_of(const DynamicTunnel& raw);
  ZarvyResult<void> on_datagram(const Datagram& datagram);
  ZarvyResult<void> on_raw_data(ByteSpan data, const DynamicTunnel& raw);
  // Frames one receive on `raw` gave, in order, each taken as on_raw_data takes it; a frame
  // that fails is dropped.
  void on_raw_run(std::span<const ByteSpan> frames, const DynamicTunnel& raw);

  // (download speed, upload speed) in bytes per second.
  std::pair<uint32_t, uint32_t> calc_speed(uint64_t now);
  uint64_t download_session_count() const;
  uint64_t upload_session_count() const;
  // One timer tick; whether it left the channel idle (no running session, no pass of a
  // tunnel waiting for its answer, no final word of a closed session due), in which case the
  // channel needs no tick until its busy hook has run. What only lingers (closed sessions,
  // idle tunnels) waits for the tick tick_soon asks for.
  bool on_time_escape(uint64_t now);
  // Asks for a tick also while idle: the service's scheduling pass asks it of every channel
  // once a period, which forgets what lingered past its time and drops dead tunnels.
  void tick_soon() { woke(); }
  // Runs, outside the channel's lock, each time the channel turns from idle to having work (a
  // session or a tunnel), so that whoever ticks it can leave it alone while it is idle. Set it
  // before the channel is shared.
  void set_on_busy(std::function<void()> on_busy) { on_busy_ = std::move(on_busy); }
  // Ends every running session with `reason`: the service is closing. Running sessions hold
  // their channel, so this is what lets a closed service's channels go.
  void close(const ZarvyError& reason);

  Channel(std::shared_ptr<ChannelLink> link, std::shared_ptr<ChannelEvents> events, const NdnChannelConfig& config,
          const vesk_base::Clock& clock, Post post, const std::string& local, HistorySpeed download_history,
          HistorySpeed upload_history);

 private:
  std::shared_ptr<UploadSession> find_upload_locked(TempSeq session_id) const;
  std::shared_ptr<DownloadSession> find_download_locked(TempSeq session_id) const;
  // PieceData frames to their sessions, consecutive pieces of one session together; a frame
  // that fails is dropped, and the first failure is the result.
  ZarvyResult<void> on_piece_frames(std::span<const ByteSpan> frames, const std::shared_ptr<ChannelTunnel>& tunnel);
  void close_download(TempSeq session_id);
  void end_upload(const std::shared_ptr<UploadSession>& session);
  // After work was added (under the lock, or to a tunnel or session): runs the busy hook if
  // the channel was idle. It takes the lock once first, so a tick that found the channel idle
  // before the work came has cleared ticking_ by then.
  void woke();
  // Under the lock: nothing needs the timer now.
  bool idle_locked() const;

  const NdnChannelConfig config_;
  const vesk_base::Clock& clock_;
  const std::shared_ptr<ChannelLink> link_;
  const std::shared_ptr<ChannelEvents> events_;
  const Post post_;
  const std::string display_;
  TempSeqGenerator control_sequence_{clock_};
  TempSeqGenerator session_sequence_{clock_};

  mutable std::shared_mutex lock_;
  HistorySpeed download_history_;
  std::map<uint32_t, std::shared_ptr<DownloadSession>> downloads_;
  std::map<uint32_t, std::pair<std::shared_ptr<DownloadSession>, uint64_t>> closed_downloads_;
  ByteRate download_rate_;
  // Bytes of pieces received since the last speed calculation, added without the lock: every
  // piece would otherwise take it exclusively. Folded into download_rate_ by calc_speed.
  std::atomic<uint64_t> received_bytes_{0};
  HistorySpeed upload_history_;
  std::map<uint32_t, std::pair<std::shared_ptr<UploadSession>, uint64_t>> ended_uploads_;
  uint32_t upload_speed_ = 0;
  std::vector<std::shared_ptr<ChannelTunnel>> tunnels_;
  // Cleared by a tick that finds the channel idle (under the lock, so work added after it is
  // seen by woke()), set again by the first work after that: a channel that keeps only an idle
  // tunnel or closed sessions costs no tick every 10 ms.
  std::atomic<bool> ticking_{false};
  std::function<void()> on_busy_;
};

}  // namespace vesk_wuq::ndn
