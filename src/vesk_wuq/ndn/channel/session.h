// The two ends of one chunk's transfer over a channel. A DownloadSession asks its source with
// an Interest (repeated with doubling waits, given up with Timeout at the resend limit), feeds
// the pieces into a decoder over the chunk's stream cache, reports what it lacks when pieces
// stop (Continue), gives the source up with Timeout once no new piece came for the piece
// time-out (a source that died or restarted mid-chunk), and says Finish or Cancel, again
// whenever the uploader still talks to it. An UploadSession hands pieces of its encoder to the
// channel tunnel that carries it and obeys the downloader's Interests and PieceControls.
//
//   VESK_TRY(auto session, channel->download(chunk, source, cache, referer, group_path));
//   session->on_end([] { ... });           // Finished or Canceled, once
//   session->start();                       // the first Interest
//
// Each session guards its state with one lock; decoding, sending and waking happen after it is
// released, and a session ended meanwhile ignores what the decoder says.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "vesk_wuq/ndn/channel/protocol/v0.h"
#include "vesk_wuq/ndn/channel/tunnel.h"
#include "vesk_wuq/ndn/chunk/cache/stream.h"
#include "vesk_wuq/ndn/history_speed.h"
#include "vesk_wuq/ndn/task.h"

namespace vesk_wuq::ndn {

class Channel;

// What a download session reports of itself.
struct DownloadSessionState {
  enum class Kind : uint8_t { Downloading, Finished, Canceled };
  Kind kind = Kind::Downloading;
  std::optional<ZarvyError> error;  // with Canceled
};

class DownloadSession : public std::enable_shared_from_this<DownloadSession> {
 public:
  // In Requesting, nothing sent. `source.codec_desc` must be a filled Stream for `chunk`.
  static std::shared_ptr<DownloadSession> interest(ChunkId chunk, TempSeq session_id,
                                                   std::shared_ptr<Channel> channel, DownloadSource source,
                                                   ChunkStreamCache cache, std::optional<std::string> referer,
                                                   std::optional<std::string> group_path);

  TempSeq session_id() const { return session_id_; }
  const ChunkId& chunk() const { return chunk_; }
  const DownloadSource& source() const { return source_; }
  // "DownloadSession{session_id:" id ", chunk:" chunk ", source:" device "}"
  const std::string& to_string() const { return display_; }

  // Sends the first Interest, once.
  void start();
  DownloadSessionState state() const;
  // The pieces of one receive for this session, in the order they came.
  void push_piece_run(std::span<const PieceDataView> pieces, const std::shared_ptr<ChannelTunnel>& tunnel);
  void on_resp_interest(const RespInterest& resp);
  void on_time_escape(uint64_t now);
  // Ends a Requesting or Downloading session and tells the uploader (Cancel).
  void cancel_by_error(const ZarvyError& error);
  // Runs `done` once the session is Finished or Canceled: at once when it is already.
  void on_end(std::function<void()> done);

  uint32_t calc_speed(uint64_t now);
  uint32_t cur_speed() const;
  uint32_t history_speed() const;
  // Interests sent so far (the first and every resend).
  uint32_t interests_sent() const;
  // Ended, with a re-send of its final word (Finish or Cancel) waiting for a tick.
  bool final_word_due() const;

  DownloadSession(ChunkId chunk, TempSeq session_id, std::shared_ptr<Channel> channel, DownloadSource source,
                  ChunkStreamCache cache, std::optional<std::string> referer,
                  std::optional<std::string> group_path, HistorySpeed history);

 private:
  enum class Kind : uint8_t { Requesting, Downloading, Finished, Canceled };
  using Waiters = std::vector<std::function<void()>>;

  Interest make_interest() const;
  void send_interest(const std::shared_ptr<Channel>& channel, const Interest& interest);
  void send_control(const std::shared_ptr<Channel>& channel, PieceControlCommand command,
                    std::optional<uint32_t> max_index = std::nullopt,
                    std::optional<std::vector<IndexRange>> lost = std::nullopt);
  // Under the lock, in Finished or Canceled: a re-send of the final word unless one is pending.
  // Whether one was scheduled now: the caller then asks the channel for a tick, after the lock.
  bool schedule_resend_locked(uint64_t now);
  void ask_tick();
  // Whether the session still takes pieces after `pieces`.
  bool push_own_pieces(std::span<const PieceDataView> pieces, const std::shared_ptr<ChannelTunnel>& tunnel);
  bool decode(std::span<const PieceDataView> pieces, ChunkDecoder& decoder);

  const ChunkId chunk_;
  const TempSeq session_id_;
  const DownloadSource source_;
  const std::optional<std::string> referer_;
  const std::optional<std::string> group_path_;
  const std::string display_;
  const vesk_base::Clock* clock_;
  std::weak_ptr<Channel> weak_channel_;

  mutable std::shared_mutex lock_;
  Kind kind_ = Kind::Requesting;
  // Held while Requesting or Downloading: a closed session lingers on its channel for a while
  // to answer late traffic, and must not keep the chunk's memory with it.
  std::optional<ChunkStreamCache> cache_;
  std::shared_ptr<Channel> channel_;
  // Requesting
  std::optional<uint64_t> last_sent_;
  std::optional<uint64_t> resend_at_;
  uint32_t interests_sent_ = 0;
  // Downloading
  std::unique_ptr<TunnelDownloadState> estimator_;
  std::shared_ptr<ChunkDecoder> decoder_;
  ByteRate rate_{0};
  // When a piece new to the chunk was last seen by a tick, and whether one came since: the
  // pieces themselves read no clock.
  uint64_t progress_at_ = 0;
  bool progressed_ = false;
  HistorySpeed history_;
  Waiters waiters_;
  // Finished, Canceled
  std::optional<uint64_t> final_resend_at_;
  std::optional<ZarvyError> error_;
};

class UploadSession final : public UploadTask, public std::enable_shared_from_this<UploadSession> {
 public:
  UploadSession(ChunkId chunk, TempSeq session_id, ChunkCodecDesc desc, std::unique_ptr<ChunkEncoder> encoder,
                const std::shared_ptr<Channel>& channel, HistorySpeed history, uint64_t now);

  TempSeq session_id() const { return session_id_; }
  const ChunkId& chunk() const { return chunk_; }
  const ChunkCodecDesc& desc() const { return desc_; }
  // "UploadSession{session_id:" id ", chunk:" chunk ", remote:" device "}"
  const std::string& to_string() const { return display_; }

  // For a filler that takes many pieces in a row (Uploaders::Pass): the encoder while the
  // session uploads (else null), taken once; whether it still uploads, without the lock; one
  // whole PieceData from `encoder` (0 when there is nothing to send now), which cancels the
  // session when the encoder fails; and the bytes those pieces came to, counted once, with the
  // time of the count as the session's last activity.
  std::shared_ptr<ChunkEncoder> sending_encoder() const;
  bool uploading() const { return uploading_.load(std::memory_order_acquire); }
  ZarvyResult<size_t> next_piece(ChunkEncoder& encoder, MutByteSpan buf);
  void count_sent(uint64_t bytes);
  void on_interest(const Interest& interest);
  ZarvyResult<void> on_piece_control(const PieceControl& control);
  ZarvyResult<NdnTaskControlState> cancel_by_error(ZarvyError error) override;
  void on_end(std::function<void()> done);
  bool ended() const;
  // A Finish lost on the way leaves an upload with nothing to send and nobody to hear from:
  // one that has sent nothing and heard nothing for `silence` microseconds ends with Timeout.
  void on_time_escape(uint64_t now, uint64_t silence);

  NdnTaskState state() const override;
  NdnTaskControlState control_state() const override { return NdnTaskControlState::Normal; }
  uint32_t cur_speed() const override;
  uint32_t history_speed() const override;
  uint64_t transfered() const override;
  uint32_t calc_speed(uint64_t now) override;

 private:
  enum class Kind : uint8_t { Uploading, Finished, Canceled };
  void answer(ZarvyErrorCode code);

  const ChunkId chunk_;
  const TempSeq session_id_;
  const ChunkCodecDesc desc_;
  const std::string display_;
  const vesk_base::Clock* clock_;
  std::weak_ptr<Channel> weak_channel_;

  mutable std::shared_mutex lock_;
  Kind kind_ = Kind::Uploading;
  // kind_ is Uploading, for the filler's check of every piece; changed under lock_ with it.
  std::atomic<bool> uploading_{true};
  std::shared_ptr<ChunkEncoder> encoder_;
  std::shared_ptr<Channel> channel_;
  HistorySpeed history_;
  std::vector<std::function<void()>> waiters_;
  ByteRate rate_;
  uint64_t total_ = 0;
  uint64_t last_activity_;
  std::optional<ZarvyError> error_;
};

}  // namespace vesk_wuq::ndn
