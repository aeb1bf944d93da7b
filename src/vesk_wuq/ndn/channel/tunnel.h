// The channel's side of one raw tunnel to the remote device (ChannelTunnel): the upload
// sessions whose pieces go over it (Uploaders), how many pieces leave per timer tick (over UDP
// an estimate-and-acknowledge scheme under congestion control, over TCP as many as the tunnel's
// piece queue takes), the estimate answers a downloading side sends back, and the time-out
// estimator each download session gets (TunnelDownloadState).
//
//   VESK_TRY(auto ct, new_channel_tunnel(raw, config, first_sequence, clock));
//   ct->uploaders().add(session);
//   (void)ct->on_time_escape(now);                 // every timer tick: send what may be sent
//   (void)ct->on_piece_data(view);                 // a received piece: maybe answer its estimate
//   auto est = ct->download_state();               // one per download session
//
// Over UDP only the last piece of a sending pass carries an estimate sequence; its answer
// (ChannelEstimate) acknowledges the pass and every older one still outstanding, and the room it
// frees in the window is filled by the next pass at once, as is the room a new or newly ready
// upload finds: a transfer on a clean link never waits for a tick. Ticks find the passes whose
// answer is older than the RTO, which count as lost: three ticks of losses in a row shrink the
// window, the fourth backs the RTO off, the eleventh gives the raw tunnel up. The two locks of a
// UDP channel tunnel guard bookkeeping only: no piece is produced or sent under either.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "vesk_base/base/clock.h"
#include "vesk_wuq/cc/cc.h"
#include "vesk_wuq/config/config.h"
#include "vesk_wuq/ndn/channel/protocol/v0.h"
#include "vesk_wuq/ndn/chunk/cache/stream.h"
#include "vesk_wuq/ndn/history_speed.h"
#include "vesk_wuq/tunnel/tunnel.h"

namespace vesk_wuq::ndn {

class UploadSession;

// The zarvy time (microseconds) of `clock`'s wall time.
uint64_t zarvy_now(const vesk_base::Clock& clock);
// A setting's duration in whole microseconds, the unit of every named-data time.
uint64_t micros_of(Duration d);
// A speed history from 0 with the channel settings (the defaults where those are refused).
HistorySpeed new_history(const NdnChannelConfig& config, uint64_t now);

// Raw data code of an estimate answer, after PieceData (0x60) and PieceControl (0x61).
inline constexpr uint8_t kChannelEstimateCode = 0x62;
// Every TCP piece record, whatever the piece's length: u16 length, piece, zero padding.
inline constexpr size_t kTcpPieceRecordLen = 1472;

// A downloading side's answer to a piece that carried an estimate sequence: 8 bytes left for
// the key mix hash, the code 0x62, the sequence (u32) and the pieces received (u64), big-endian.
struct ChannelEstimate {
  uint32_t sequence = 0;
  uint64_t received = 0;

  static constexpr size_t kLen = 21;
  // The whole 21 bytes, the first 8 zero.
  std::array<uint8_t, kLen> encode() const;
  // Reads what follows the code byte; a short buffer fails InvalidData.
  static ZarvyResult<ChannelEstimate> decode(ByteSpan after_code);
};

// The piece queue of a TCP tunnel: the transport's own TCP tunnel reached through an adaptor
// here, or a tunnel that implements it beside Tunnel (the tests' fakes).
class DataPieceQueue {
 public:
  virtual ~DataPieceQueue() = default;
  // Up to `max` records of kTcpPieceRecordLen bytes made while there is room, each by `make`
  // (its 2-byte length and the piece written, the piece's length given; 0: none ready) straight
  // into the queue; how many of those made were queued, in order. ErrorState "not active"
  // unless the tunnel is Active.
  virtual ZarvyResult<size_t> fill_pieces(size_t max, const std::function<size_t(MutByteSpan record)>& make) = 0;
  // Runs `on_drain` each time the queue drains to half its room, from the thread that drains
  // it and outside the queue's locks; a later call replaces it.
  virtual void set_on_drain(std::function<void()> on_drain) = 0;
};

// Bytes counted between two speed calculations. Not locked: its owner's lock guards it.
struct ByteRate {
  explicit ByteRate(uint64_t now) : last_calc(now) {}
  // The speed since the last calculation, stored; the stored one again at the same instant.
  uint32_t calc(uint64_t now);
  uint64_t bytes = 0;
  uint64_t last_calc;
  uint32_t speed = 0;
};

// The upload sessions of one channel tunnel, asked for pieces round-robin.
class Uploaders {
 public:
  explicit Uploaders(uint64_t now) : rate_(now) {}

  uint64_t count() const;
  std::shared_ptr<UploadSession> find(TempSeq session_id) const;
  std::vector<std::shared_ptr<UploadSession>> sessions() const;
  // Keeps the first of two sessions with one id.
  void add(std::shared_ptr<UploadSession> session);
  std::shared_ptr<UploadSession> remove(TempSeq session_id);
  // Takes every session out, then cancels each with a copy of `error`.
  void cancel_by_error(const ZarvyError& error);
  // One filling pass: whole PieceData from the sessions round-robin, the next that has one at
  // each next_piece (0 when none has). A session's encoder is taken once while the session
  // comes up in a row, each piece only checks that it still uploads, and what it sent is
  // counted when another comes up or the pass ends: every piece cost two locks of the list, two
  // of its session and a clock read.
  class Pass {
   public:
    explicit Pass(Uploaders& uploaders) : uploaders_(uploaders) {}
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass();
    size_t next_piece(MutByteSpan buf);

   private:
    // Counts what the current session sent.
    void count();

    Uploaders& uploaders_;
    std::shared_ptr<UploadSession> session_;
    std::shared_ptr<ChunkEncoder> encoder_;
    uint64_t session_sent_ = 0;
    uint64_t sent_ = 0;
    // At the last look at the list: it held session_ alone, and its count of changes.
    bool alone_ = false;
    uint64_t seen_ = 0;
  };
  struct Speed {
    uint32_t speed = 0;
    uint64_t sessions = 0;
  };
  Speed calc_speed(uint64_t now);

 private:
  mutable std::shared_mutex lock_;
  ByteRate rate_;
  uint64_t cursor_ = 0;
  std::vector<std::shared_ptr<UploadSession>> sessions_;
  // Bumped under lock_ at every change of sessions_, for a pass that skips the lock.
  std::atomic<uint64_t> changes_{0};
};

// The time-out estimator of one download session over one channel tunnel.
class TunnelDownloadState {
 public:
  virtual ~TunnelDownloadState() = default;
  // Whether the session has waited too long and should report what it lacks.
  virtual bool on_time_escape(uint64_t now) = 0;
  virtual void on_piece_data() = 0;
  virtual void on_resp_interest() = 0;
};

// What both kinds share: the raw tunnel, fixed facts of it and the uploaders.
class ChannelTunnel {
 public:
  virtual ~ChannelTunnel() = default;
  // "{tunnel:" the raw tunnel's form "}"
  const std::string& to_string() const { return display_; }
  TunnelState state() const { return raw_->state(); }
  bool raw_ptr_eq(const DynamicTunnel& raw) const { return raw_.ptr_eq(raw); }
  const DynamicTunnel& raw() const { return raw_; }
  // The remote timestamp of the raw tunnel's Active state when this was made.
  uint64_t active_timestamp() const { return active_timestamp_; }
  uint64_t start_at() const { return start_at_; }
  Uploaders& uploaders() { return uploaders_; }

  virtual bool is_udp() const = 0;
  virtual ZarvyResult<void> on_piece_data(const PieceDataView& piece) = 0;
  virtual ZarvyResult<void> on_resp_estimate(const ChannelEstimate& estimate) = 0;
  virtual ZarvyResult<void> on_time_escape(uint64_t now) = 0;
  // Whether it needs no tick: nothing it sent waits for an answer.
  virtual bool idle() const { return true; }
  // An upload session was just added or has pieces to send again: the tunnel sends what it
  // has room for at once.
  virtual void on_upload_added() {}
  // The encoder an upload over this tunnel must use; takes `encoder`.
  virtual std::unique_ptr<ChunkEncoder> upload_state(std::unique_ptr<ChunkEncoder> encoder) = 0;
  virtual std::unique_ptr<TunnelDownloadState> download_state() = 0;

 protected:
  ChannelTunnel(DynamicTunnel raw, uint64_t now);

  const DynamicTunnel raw_;
  const std::string display_;
  const uint64_t start_at_;
  const uint64_t active_timestamp_;
  Uploaders uploaders_;
};

// A channel tunnel over `raw`, which must be Active (ErrorState "tunnel's dead" otherwise):
// UDP or TCP by its local endpoint. `first_sequence` seeds the UDP estimate sequence (the
// container's generator). A TCP tunnel without a piece queue fails NotSupport.
ZarvyResult<std::shared_ptr<ChannelTunnel>> new_channel_tunnel(const DynamicTunnel& raw,
                                                               const NdnChannelConfig& config,
                                                               uint32_t first_sequence,
                                                               const vesk_base::Clock& clock);

// The UDP channel tunnel, visible for its tests.
class UdpChannelTunnel final : public ChannelTunnel, public std::enable_shared_from_this<UdpChannelTunnel> {
 public:
  // Bytes of one piece's data: a 1472-byte payload less hash, code and the largest header.
  static constexpr uint64_t kMss = 1416;

  UdpChannelTunnel(DynamicTunnel raw, const NdnChannelConfig& config, uint32_t first_sequence,
                   const vesk_base::Clock& clock);

  bool is_udp() const override { return true; }
  ZarvyResult<void> on_piece_data(const PieceDataView& piece) override;
  ZarvyResult<void> on_resp_estimate(const ChannelEstimate& estimate) override;
  ZarvyResult<void> on_time_escape(uint64_t now) override;
  bool idle() const override { return stub_count() == 0; }
  // Sends what the window has room for now.
  void on_upload_added() override;
  // The encoder itself; a piece it waits for (a chunk still loading) starts a pass when it comes.
  std::unique_ptr<ChunkEncoder> upload_state(std::unique_ptr<ChunkEncoder> encoder) override;
  std::unique_ptr<TunnelDownloadState> download_state() override;

  // For tests: the outstanding passes and the controller.
  struct Stub {
    uint64_t send_time;
    uint64_t pieces;
    uint32_t sequence;
  };
  size_t stub_count() const;
  uint64_t on_air() const;
  CcDuration rto() const;
  uint32_t newest_sequence_for_test() const;
  CongestionControl& cc_for_test() { return cc_; }

 private:
  uint32_t next_estimate_sequence();
  // Passes, one at a time, while the window has room and the uploaders have pieces; the first
  // at `now`. A caller that finds a pass running leaves it to look again before it stops, so no
  // sending thread waits for another.
  void send_window(uint64_t now);
  void send_pass(uint64_t pieces, uint64_t now);

  NdnChannelConfig config_;
  const vesk_base::Clock& clock_;
  mutable std::mutex send_lock_;
  std::deque<Stub> stubs_;
  uint64_t on_air_ = 0;
  CongestionControl cc_;
  uint32_t next_sequence_;
  uint32_t no_resp_count_ = 0;
  uint32_t timeout_ticks_ = 0;
  // Held by the thread running passes; `pass_wanted_` is set by every caller of send_window.
  std::mutex pass_lock_;
  std::atomic<bool> pass_wanted_{false};
  std::mutex recv_lock_;
  uint64_t received_ = 0;
  uint32_t newest_received_ = 0;
};

// Over TCP the socket paces itself: the piece queue is filled whenever it drains to half (and
// on each tick and each new upload), so a transfer never waits for the timer.
class TcpChannelTunnel final : public ChannelTunnel, public std::enable_shared_from_this<TcpChannelTunnel> {
 public:
  // Use create: the queue's drain hook needs the tunnel shared.
  TcpChannelTunnel(DynamicTunnel raw, std::shared_ptr<DataPieceQueue> queue, const vesk_base::Clock& clock);
  // The hook it sets holds it weakly, so a raw tunnel that outlives it calls nothing.
  static std::shared_ptr<TcpChannelTunnel> create(DynamicTunnel raw, std::shared_ptr<DataPieceQueue> queue,
                                                  const vesk_base::Clock& clock);

  bool is_udp() const override { return false; }
  // Over TCP no estimate is asked or answered.
  ZarvyResult<void> on_piece_data(const PieceDataView&) override { return {}; }
  ZarvyResult<void> on_resp_estimate(const ChannelEstimate&) override { return {}; }
  ZarvyResult<void> on_time_escape(uint64_t now) override;
  void on_upload_added() override;
  // Nothing is ever sent twice over TCP: the encoder is wrapped so it never resets or merges.
  std::unique_ptr<ChunkEncoder> upload_state(std::unique_ptr<ChunkEncoder> encoder) override;
  std::unique_ptr<TunnelDownloadState> download_state() override;

 private:
  // Moves pieces from the uploaders into the queue until it is full or none is ready.
  ZarvyResult<void> fill();

  std::shared_ptr<DataPieceQueue> queue_;
  // One filler at a time, so one session's pieces enter the queue in the order it made them.
  std::mutex fill_lock_;
};

// The estimator of a download over UDP, visible for its tests; reads `clock` at each event.
class UdpDownloadState final : public TunnelDownloadState {
 public:
  UdpDownloadState(const NdnChannelConfig& config, const vesk_base::Clock& clock);
  bool on_time_escape(uint64_t now) override;
  void on_piece_data() override { on_piece_data_at(zarvy_now(clock_)); }
  void on_resp_interest() override { on_resp_interest_at(zarvy_now(clock_)); }
  void on_piece_data_at(uint64_t now);
  void on_resp_interest_at(uint64_t now);
  std::optional<uint64_t> deadline() const { return deadline_; }

 private:
  enum class Event : uint8_t { None, Piece, Interest };
  std::mutex lock_;
  Event last_ = Event::None;
  uint64_t last_at_ = 0;
  uint64_t block_us_;
  uint64_t min_rto_us_;
  std::optional<uint64_t> deadline_;
  const vesk_base::Clock& clock_;
};

}  // namespace vesk_wuq::ndn
