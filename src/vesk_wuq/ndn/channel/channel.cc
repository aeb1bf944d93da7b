/*
 * Matches traffic from one remote device to upload and download sessions by session id, and moves
 * those sessions along on each timer tick. An Interest enters through on_datagram and reaches
 * either the upload it already belongs to or the events object, where StoreUploadEvents checks the
 * store, builds an encoder and calls upload(). Piece frames enter through on_raw_data or
 * on_raw_run and are grouped by on_piece_frames before a download gets them. A session that ends
 * moves, through its end callback, from the running set to a lingering map that on_time_escape
 * empties later. lock_ guards the maps and the tunnel list, so handles are copied out under it and
 * the sessions' own handlers run once it is free, since their end callbacks take it again.
 */
#include "vesk_wuq/ndn/channel/channel.h"

#include <array>

#include <fmt/format.h>

#include "vesk_base/base/log.h"
#include "vesk_wuq/protocol/package.h"

namespace vesk_wuq::ndn {

namespace {

constexpr const char* kTarget = "vesk_wuq::ndn::channel::channel";

// Raw tunnel data through the channel commands' codec.
class RawSender final : public RawDataTunnel {
 public:
  explicit RawSender(const DynamicTunnel& t) : t_(t) {}
  size_t raw_data_header_len() const override { return t_->raw_data_header_len(); }
  ZarvyResult<void> send_raw_data(MutByteSpan data) override {
    // Only the error matters to the codec, so whatever the tunnel returns on success is dropped
    // here.
    VESK_TRY(t_->send_raw_data(data));
    return {};
  }

 private:
  // A reference, not a handle: the sender must not outlive the tunnel variable it was built from.
  // send_piece_control keeps both on its stack.
  const DynamicTunnel& t_;
};

}  // namespace

// Answers NotFound or InvalidParam before a cache exists, and the encoder's own error code after
// that. The store's callback captures the channel strongly, and the channel owns its events
// object, so this object stays alive until the callback is done when the call came through the
// channel.
void StoreUploadEvents::on_newly_interest(const std::shared_ptr<Channel>& channel, const Interest& interest) {
  const Interest asked = interest;
  auto refuse = [channel, asked](ZarvyErrorCode code) {
    channel->resp_interest(RespInterest{asked.session_id, asked.chunk, code, std::nullopt, std::nullopt, std::nullopt});
  };
  // Asked before anything is made for the chunk: a remote may name any chunk of any length.
  chunks_.store().exists(asked.chunk, [this, channel, asked, refuse](bool exists) {
    // An empty chunk has no bytes to look up, so it is served even when the store does not list
    // it.
    if (!exists && asked.chunk.len() != 0) {
      refuse(ZarvyErrorCode::NotFound);
      return;
    }
    // A remote that states no preference gets a plain stream; a stated one is kept and checked
    // below.
    ChunkCodecDesc desc = asked.prefer_type.kind == ChunkCodecDesc::Kind::Unknown ? ChunkCodecDesc::stream()
                                                                                   : asked.prefer_type;
    auto filled = desc.fill_values(asked.chunk);
    // The range is filled in from the chunk first and validated after, so the check sees the final
    // values and not the gaps the remote left.
    if (!filled || !validate_stream_desc(*filled, asked.chunk)) {
      refuse(ZarvyErrorCode::InvalidParam);
      return;
    }
    ChunkCache cache = chunks_.create_cache(asked.chunk);
    auto encoder = cache.create_encoder(*filled);
    if (!encoder) {
      refuse(encoder.error().code());
      return;
    }
    auto session = channel->upload(asked.session_id, asked.chunk, *filled, std::move(*encoder));
    if (!session) {
      VESK_LOG_WARN(kTarget, "{} upload {} failed: {}", channel->to_string(), asked.to_string(),
                    session.error().to_string());
      return;
    }
    if (on_session_) on_session_(*session);
    // Weak, so that a cache still loading does not keep the channel alive. The session is named by
    // id for the same reason: if it has ended by then, on_upload_ready finds no tunnel carrying it
    // and does nothing.
    std::weak_ptr<Channel> weak = channel;
    (void)cache.on_loaded([weak, id = asked.session_id](bool) {
      if (auto self = weak.lock()) self->on_upload_ready(id);
    });
  });
}

std::shared_ptr<Channel> Channel::create(std::shared_ptr<ChannelLink> link, std::shared_ptr<ChannelEvents> events,
                                         const NdnChannelConfig& config, const vesk_base::Clock& clock, Post post,
                                         const std::string& local) {
  // One reading of the clock, so both histories start at the same moment.
  const uint64_t now = zarvy_now(clock);
  return std::make_shared<Channel>(std::move(link), std::move(events), config, clock, std::move(post), local,
                                   new_history(config, now), new_history(config, now));
}

// Sessions are given shared_from_this(), so a channel has to be owned by a shared_ptr, as create()
// arranges. The initialisers follow the order of the fields: display_ reads the member link_,
// because the parameter has already been moved from by then.
Channel::Channel(std::shared_ptr<ChannelLink> link, std::shared_ptr<ChannelEvents> events,
                 const NdnChannelConfig& config, const vesk_base::Clock& clock, Post post, const std::string& local,
                 HistorySpeed download_history, HistorySpeed upload_history)
    : config_(config),
      clock_(clock),
      link_(std::move(link)),
      events_(std::move(events)),
      post_(std::move(post)),
      display_(fmt::format("Channel{{local:{}, remote:{}}}", local, link_->remote().to_string())),
      download_history_(std::move(download_history)),
      download_rate_(zarvy_now(clock)),
      upload_history_(std::move(upload_history)) {}

// Registers the session before setting its end callback, so that close_download finds the entry it
// has to move. The caller still has to start the session.
ZarvyResult<std::shared_ptr<DownloadSession>> Channel::download(const ChunkId& chunk, DownloadSource source,
                                                                ChunkStreamCache cache,
                                                                std::optional<std::string> referer,
                                                                std::optional<std::string> group_path) {
  const TempSeq id = session_sequence_.generate();
  auto session = DownloadSession::interest(chunk, id, shared_from_this(), std::move(source), std::move(cache),
                                           std::move(referer), std::move(group_path));
  {
    std::unique_lock l(lock_);
    // Closed sessions count as well, because late traffic is still matched to them by id and a
    // reused id would make the match ambiguous.
    if (downloads_.count(id.value) || closed_downloads_.count(id.value)) {
      VESK_LOG_DEBUG(kTarget, "{} add session {} failed for duplicated", display_, session->to_string());
      return ZarvyError(ZarvyErrorCode::AlreadyExists, "duplicated");
    }
    downloads_.emplace(id.value, session);
  }
  // Called after the block above, since woke() takes lock_ itself and the mutex is not recursive.
  woke();
  VESK_LOG_DEBUG(kTarget, "{} add session {}", display_, session->to_string());
  std::weak_ptr<Channel> weak = weak_from_this();
  session->on_end([weak, id] {
    if (auto self = weak.lock()) self->close_download(id);
  });
  return session;
}

void Channel::close_download(TempSeq session_id) {
  // Declared before the lock and therefore destroyed after it, so this handle is never dropped
  // while the lock is held.
  std::shared_ptr<DownloadSession> released;
  std::unique_lock l(lock_);
  auto it = downloads_.find(session_id.value);
  // A repeated call finds nothing and leaves the first closing time as it was.
  if (it == downloads_.end()) return;
  released = it->second;
  closed_downloads_[session_id.value] = {std::move(it->second), zarvy_now(clock_)};
  downloads_.erase(it);
}

// Everything that can fail comes first: without a default tunnel, or a channel tunnel for it, the
// function returns before any session is registered.
ZarvyResult<std::shared_ptr<UploadSession>> Channel::upload(TempSeq session_id, const ChunkId& chunk,
                                                            const ChunkCodecDesc& desc,
                                                            std::unique_ptr<ChunkEncoder> encoder) {
  VESK_TRY(DynamicTunnel raw, link_->default_tunnel());
  VESK_TRY(std::shared_ptr<ChannelTunnel> tunnel, tunnel_of(raw));
  // The tunnel wraps the encoder in its own state, so the session is tied to this tunnel from here
  // on.
  auto adapted = tunnel->upload_state(std::move(encoder));
  const uint64_t now = zarvy_now(clock_);
  auto session = std::make_shared<UploadSession>(chunk, session_id, desc, std::move(adapted), shared_from_this(),
                                                 new_history(config_, now), now);
  tunnel->uploaders().add(session);
  woke();
  std::weak_ptr<Channel> weak = weak_from_this();
  // A strong handle here would let the session's own callback keep the session alive.
  std::weak_ptr<UploadSession> weak_session = session;
  session->on_end([weak, weak_session] {
    auto self = weak.lock();
    auto s = weak_session.lock();
    if (self && s) self->end_upload(s);
  });
  // Comes last because it may send at once: the session must already be among the uploaders and
  // have its end callback by then.
  tunnel->on_upload_added();
  return session;
}

void Channel::end_upload(const std::shared_ptr<UploadSession>& session) {
  std::shared_ptr<UploadSession> removed;
  {
    std::unique_lock l(lock_);
    // The session does not say which tunnel carries it, so each is asked until one gives it up.
    for (const auto& t : tunnels_) {
      removed = t->uploaders().remove(session->session_id());
      if (removed) break;
    }
    // Recorded even when no tunnel had it, which is the case after its tunnel died. A repeated
    // Interest then still meets this session instead of starting a second upload.
    ended_uploads_[session->session_id().value] = {session, zarvy_now(clock_)};
  }
  woke();
}

// Looks only at running uploads, so a call for an ended or unknown id has no effect. The tunnel is
// copied out and told after the lock is released, because it may send.
void Channel::on_upload_ready(TempSeq session_id) {
  std::shared_ptr<ChannelTunnel> carrier;
  {
    std::shared_lock l(lock_);
    for (const auto& t : tunnels_) {
      if (t->uploaders().find(session_id)) {
        carrier = t;
        break;
      }
    }
  }
  if (carrier) carrier->on_upload_added();
}

void Channel::woke() {
  { std::unique_lock l(lock_); }
  // The exchange lets one caller through: if two threads add work to an idle channel, the first
  // reads false and runs the hook, the second reads true and skips it. The caller must not hold
  // lock_.
  if (!ticking_.exchange(true) && on_busy_) on_busy_();
}

// The caller holds lock_, shared or exclusive. Ended uploads are not looked at, and a closed
// download counts only while its final word is due, so mere lingering does not keep the timer
// running.
bool Channel::idle_locked() const {
  if (!downloads_.empty()) return false;
  for (const auto& t : tunnels_) {
    if (t->uploaders().count() > 0 || !t->idle()) return false;
  }
  for (const auto& [id, closed] : closed_downloads_) {
    if (closed.first->final_word_due()) return false;
  }
  return true;
}

void Channel::interest(const Interest& interest) {
  std::array<uint8_t, kCommandBufferLen> buf{};
  DatagramOptions options;
  std::optional<TempSeq> sequence;
  // The encoder returns the unused tail of the buffer, so the length written is the difference: if
  // 30 bytes are used, rest is 30 shorter than buf. It may also set the sequence, which travels in
  // the datagram options and is given back to the decoder in on_datagram.
  auto rest = interest.raw_encode_with_context(buf, sequence);
  if (!rest) {
    VESK_LOG_WARN(kTarget, "{} cannot send {}: {}", display_, interest.to_string(), rest.error().to_string());
    return;
  }
  options.sequence = sequence;
  (void)link_->send_command(ByteSpan(buf.data(), buf.size() - rest->size()), options);
}

void Channel::resp_interest(const RespInterest& resp) {
  VESK_LOG_DEBUG(kTarget, "{} will send resp interest {}", display_, resp.to_string());
  std::array<uint8_t, kCommandBufferLen> buf{};
  DatagramOptions options;
  std::optional<TempSeq> sequence;
  auto rest = resp.raw_encode_with_context(buf, sequence);
  // An answer that cannot be encoded is not sent at all.
  if (!rest) return;
  options.sequence = sequence;
  (void)link_->send_command(ByteSpan(buf.data(), buf.size() - rest->size()), options);
}

void Channel::send_piece_control(const PieceControl& control) {
  // Goes over whichever tunnel is the default now, which need not be the one the pieces arrived
  // on.
  auto raw = link_->default_tunnel();
  if (!raw) {
    VESK_LOG_DEBUG(kTarget, "{} ignore send piece control {} for channel dead", display_, control.to_string());
    return;
  }
  VESK_LOG_INFO(kTarget, "{} will send piece control {}", display_, control.to_string());
  RawSender sender(*raw);
  (void)split_send(control, sender);
}

// Looks under the shared lock first, so frames of a known tunnel do not block each other, and
// takes the exclusive lock only to create one.
ZarvyResult<std::shared_ptr<ChannelTunnel>> Channel::tunnel_of(const DynamicTunnel& raw) {
  {
    // Every raw frame asks; the tunnel is made once.
    std::shared_lock l(lock_);
    for (const auto& t : tunnels_) {
      if (t->raw_ptr_eq(raw)) return t;
    }
  }
  std::shared_ptr<ChannelTunnel> made;
  {
    std::unique_lock l(lock_);
    // Another frame of the same tunnel may have made it between the two locks.
    for (const auto& t : tunnels_) {
      if (t->raw_ptr_eq(raw)) return t;
    }
    // On failure this returns before the push, so the list never holds an unusable entry.
    VESK_TRY(made, new_channel_tunnel(raw, config_, link_->generate_sequence(), clock_));
    tunnels_.push_back(made);
  }
  woke();
  return made;
}

// Running uploads are searched before ended ones. The caller holds lock_.
std::shared_ptr<UploadSession> Channel::find_upload_locked(TempSeq session_id) const {
  for (const auto& t : tunnels_) {
    if (auto s = t->uploaders().find(session_id)) return s;
  }
  auto it = ended_uploads_.find(session_id.value);
  return it == ended_uploads_.end() ? nullptr : it->second.first;
}

std::shared_ptr<DownloadSession> Channel::find_download_locked(TempSeq session_id) const {
  auto it = downloads_.find(session_id.value);
  if (it != downloads_.end()) return it->second;
  auto closed = closed_downloads_.find(session_id.value);
  return closed == closed_downloads_.end() ? nullptr : closed->second.first;
}

// The first byte selects the command and the rest is its body. A decoding error goes back to the
// caller, but an Interest is handled later through post_, so success here means only that it was
// decoded.
ZarvyResult<void> Channel::on_datagram(const Datagram& datagram) {
  if (datagram.data.empty()) return ZarvyError(ZarvyErrorCode::InvalidParam, "invalid channel command value");
  const ByteSpan body = ByteSpan(datagram.data).subspan(1);
  switch (datagram.data[0]) {
    case static_cast<uint8_t>(ChannelCmdCode::Interest): {
      VESK_TRY(auto decoded, Interest::raw_decode_with_context(body, datagram.options.sequence));
      Interest interest = std::move(decoded.first);
      // The posted task may run after the channel is gone; it then does nothing.
      std::weak_ptr<Channel> weak = weak_from_this();
      post_([weak, interest = std::move(interest)] {
        auto self = weak.lock();
        if (!self) return;
        VESK_LOG_INFO(kTarget, "{} got interest {}", self->display_, interest.to_string());
        std::shared_ptr<UploadSession> existing;
        {
          std::unique_lock l(self->lock_);
          // Ended uploads match too, so a repeated Interest for one is not taken for a new
          // request.
          existing = self->find_upload_locked(interest.session_id);
        }
        if (existing) {
          VESK_LOG_INFO(kTarget, "{} ignore {} for upload session exists", self->display_, interest.to_string());
          existing->on_interest(interest);
          // What it has to send again goes now, not at the next tick.
          self->on_upload_ready(interest.session_id);
          return;
        }
        self->events_->on_newly_interest(self, interest);
      });
      return {};
    }
    case static_cast<uint8_t>(ChannelCmdCode::RespInterest): {
      VESK_TRY(auto decoded, RespInterest::raw_decode_with_context(body, datagram.options.sequence));
      std::shared_ptr<DownloadSession> session;
      {
        std::shared_lock l(lock_);
        // A closed download is found as well and can still react to a late answer.
        session = find_download_locked(decoded.first.session_id);
      }
      if (!session) return ZarvyError(ZarvyErrorCode::NotFound, "session not found");
      session->on_resp_interest(decoded.first);
      return {};
    }
    default:
      return ZarvyError(ZarvyErrorCode::InvalidParam, "invalid channel command value");
  }
}

ZarvyResult<void> Channel::on_raw_data(ByteSpan data, const DynamicTunnel& raw) {
  if (data.empty()) return ZarvyError(ZarvyErrorCode::InvalidData, "empty raw data");
  VESK_TRY(auto tunnel, tunnel_of(raw));
  const ByteSpan body = data.subspan(1);
  switch (data[0]) {
    case static_cast<uint8_t>(ChannelCmdCode::PieceData):
      // The whole frame is passed, as a run of one, because on_piece_frames strips the command
      // byte itself.
      return on_piece_frames(std::span<const ByteSpan>(&data, 1), tunnel);
    case static_cast<uint8_t>(ChannelCmdCode::PieceControl): {
      VESK_TRY(auto decoded, PieceControl::raw_decode(body));
      VESK_LOG_DEBUG(kTarget, "{} got piece control {}", display_, decoded.first.to_string());
      std::shared_ptr<UploadSession> session;
      {
        std::unique_lock l(lock_);
        session = find_upload_locked(decoded.first.session_id);
      }
      if (!session) return ZarvyError(ZarvyErrorCode::NotFound, "session not found");
      // A control the session rejects returns here, so it does not trigger a resend.
      VESK_TRY(session->on_piece_control(decoded.first));
      // The pieces a Continue asks for again go now, not at the next tick.
      if (decoded.first.command == PieceControlCommand::Continue) on_upload_ready(decoded.first.session_id);
      return {};
    }
    case kChannelEstimateCode: {
      VESK_TRY(ChannelEstimate estimate, ChannelEstimate::decode(body));
      return tunnel->on_resp_estimate(estimate);
    }
    default:
      return ZarvyError(ZarvyErrorCode::InvalidData, "not a channel command");
  }
}

// Takes frames P P C P, where C is a control, as three steps: the first two pieces together, C
// through on_raw_data, then the last piece alone. If no channel tunnel can be had, the whole run
// is dropped.
void Channel::on_raw_run(std::span<const ByteSpan> frames, const DynamicTunnel& raw) {
  auto tunnel = tunnel_of(raw);
  if (!tunnel) return;
  const auto is_piece = [](ByteSpan f) {
    // An empty frame is not a piece, so it goes to on_raw_data, which rejects it.
    return !f.empty() && f[0] == static_cast<uint8_t>(ChannelCmdCode::PieceData);
  };
  // Stretches of pieces go on together; anything else as on_raw_data takes it.
  for (size_t at = 0; at < frames.size();) {
    size_t end = at;
    while (end < frames.size() && is_piece(frames[end])) ++end;
    if (end > at) {
      (void)on_piece_frames(frames.subspan(at, end - at), *tunnel);
      at = end;
      continue;
    }
    (void)on_raw_data(frames[at++], raw);
  }
}

ZarvyResult<void> Channel::on_piece_frames(std::span<const ByteSpan> frames,
                                           const std::shared_ptr<ChannelTunnel>& tunnel) {
  std::optional<ZarvyError> first_error;
  // Consecutive pieces of one session go to it together.
  std::array<PieceDataView, kMaxPieceRun> pieces;
  // Between frames, the first n entries of pieces all belong to one session id, and session is the
  // result of looking that id up, null if it is unknown.
  size_t n = 0;
  std::shared_ptr<DownloadSession> session;
  // The bytes received, counted once a run before the run is handed on.
  uint64_t received = 0;
  auto hand_on = [&] {
    // Relaxed order is enough, as the counter is only a sum and publishes no other data.
    if (received > 0) received_bytes_.fetch_add(std::exchange(received, 0), std::memory_order_relaxed);
    if (n == 0) return;
    const std::span<const PieceDataView> run(pieces.data(), n);
    if (session) {
      session->push_piece_run(run, tunnel);
    } else {
      for (const PieceDataView& piece : run) events_->on_unknown_piece_data(piece, tunnel);
    }
    n = 0;
  };
  for (const ByteSpan frame : frames) {
    // Empties a full array before the next slot is taken, which keeps the index n in range.
    if (n == kMaxPieceRun) hand_on();
    // Decoded where the run keeps it: a copy of every view cost more than reading its header.
    PieceDataView& piece = pieces[n];
    ZarvyResult<void> taken = PieceData::decode_view_into(frame.subspan(1), piece);
    if (taken) taken = tunnel->on_piece_data(piece);
    // n does not move on a failure, so the next frame overwrites this slot and the run around the
    // bad frame stays together.
    if (!taken) {
      if (!first_error) first_error = std::move(taken).error();
      continue;
    }
    VESK_LOG_TRACE(kTarget, "{} got piece data est_seq:{} chunk:{} desc:{} data:{}", display_,
                   piece.est_seq ? std::to_string(*piece.est_seq) : std::string("None"), piece.chunk.to_string(),
                   piece.desc.to_string(), piece.data.size());
    received += piece.data.size();
    // With sessions A A B, the third piece is decoded into slot 2 and its id differs from slot 0.
    // It is copied, the two A pieces are handed on, which sets n to 0, and B becomes slot 0 of a
    // new run.
    if (n > 0 && pieces[0].session_id != piece.session_id) {
      const PieceDataView next = piece;
      hand_on();
      pieces[0] = next;
    }
    // One lookup per run instead of one per piece; the lock is released before the run is handed
    // on.
    if (n == 0) {
      std::shared_lock l(lock_);
      session = find_download_locked(pieces[0].session_id);
    }
    ++n;
  }
  hand_on();
  // The remaining frames were still processed; a failure does not stop the loop.
  if (first_error) return *first_error;
  return {};
}

std::pair<uint32_t, uint32_t> Channel::calc_speed(uint64_t now) {
  std::unique_lock l(lock_);
  uint32_t upload = 0;
  uint64_t sessions = 0;
  for (const auto& t : tunnels_) {
    auto s = t->uploaders().calc_speed(now);
    // Added in 64 bits and then capped: 4,000,000,000 plus 500,000,000 gives 4,294,967,295 instead
    // of wrapping to a small number.
    upload = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{upload} + s.speed, UINT32_MAX));
    sessions += s.sessions;
  }
  upload_speed_ = upload;
  // No sessions is passed as an absent value, not as 0, which keeps it distinct from an upload
  // that is running but stalled.
  upload_history_.update(sessions > 0 ? std::optional<uint32_t>(upload) : std::nullopt, now);
  // Reads and clears in one step, so bytes added meanwhile count either now or in the next
  // calculation, and never twice.
  download_rate_.bytes += received_bytes_.exchange(0, std::memory_order_relaxed);
  const uint32_t download = download_rate_.calc(now);
  download_history_.update(downloads_.empty() ? std::nullopt : std::optional<uint32_t>(download), now);
  return {download, upload_speed_};
}

uint64_t Channel::download_session_count() const {
  std::shared_lock l(lock_);
  return downloads_.size();
}

uint64_t Channel::upload_session_count() const {
  std::shared_lock l(lock_);
  uint64_t n = 0;
  for (const auto& t : tunnels_) n += t->uploaders().count();
  return n;
}

// Sorts everything under the lock, then calls tunnels and sessions without it, and finally decides
// whether the channel is idle.
bool Channel::on_time_escape(uint64_t now) {
  {
    std::shared_lock l(lock_);
    // A channel that holds nothing at all leaves early with only the shared lock.
    if (tunnels_.empty() && downloads_.empty() && closed_downloads_.empty() && ended_uploads_.empty()) {
      ticking_.store(false);
      return true;
    }
  }
  std::vector<std::shared_ptr<ChannelTunnel>> live;
  std::vector<std::shared_ptr<ChannelTunnel>> dead;
  std::vector<std::shared_ptr<DownloadSession>> sessions;
  // Forgotten sessions are released after the lock: their last handle may go here.
  std::vector<std::shared_ptr<DownloadSession>> forgotten_downloads;
  std::vector<std::shared_ptr<UploadSession>> forgotten_uploads;
  {
    std::unique_lock l(lock_);
    for (auto& t : tunnels_) (t->state().is_dead() ? dead : live).push_back(t);
    tunnels_ = live;
    // A linger time of 3 s gives 6,000,000 microseconds, so a session closed at 1,000,000 is
    // forgotten by the first tick later than 7,000,000.
    const uint64_t keep = 2 * micros_of(config_.linger_time);
    for (auto it = closed_downloads_.begin(); it != closed_downloads_.end();) {
      // The first comparison protects the unsigned subtraction: a session closed at 105 while this
      // tick carries 100 would otherwise wrap to a huge age and be forgotten at once.
      if (now > it->second.second && now - it->second.second > keep) {
        forgotten_downloads.push_back(std::move(it->second.first));
        it = closed_downloads_.erase(it);
      } else {
        // A closed session still answers late traffic with its final word.
        sessions.push_back(it->second.first);
        ++it;
      }
    }
    for (auto it = ended_uploads_.begin(); it != ended_uploads_.end();) {
      if (now > it->second.second && now - it->second.second > keep) {
        forgotten_uploads.push_back(std::move(it->second.first));
        it = ended_uploads_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [id, s] : downloads_) sessions.push_back(s);
  }
  // These calls can end sessions, and close_download and end_upload take lock_ exclusively, so
  // holding it here would deadlock.
  for (const auto& t : live) {
    auto r = t->on_time_escape(now);
    // A tunnel's error is only logged; its uploads and the other tunnels still get their tick.
    if (!r) VESK_LOG_DEBUG(kTarget, "{} {} tick: {}", display_, t->to_string(), r.error().to_string());
    for (const auto& u : t->uploaders().sessions()) u->on_time_escape(now, micros_of(config_.linger_time));
  }
  // Dead tunnels have already left tunnels_, so end_upload finds no carrier for these sessions and
  // just records them as ended.
  for (const auto& t : dead) t->uploaders().cancel_by_error(ZarvyError(ZarvyErrorCode::Timeout, "tunnel's dead"));
  for (const auto& s : sessions) s->on_time_escape(now);
  std::shared_lock l(lock_);
  // Judged afresh under the lock, because the calls above may have ended sessions or added work
  // since the lists were copied.
  if (!idle_locked()) return false;
  ticking_.store(false);
  return true;
}

// Works on copies, since cancelling a session can lead back to close_download or end_upload, which
// change these containers under the exclusive lock. Sessions that have already ended are left
// alone.
void Channel::close(const ZarvyError& reason) {
  std::vector<std::shared_ptr<DownloadSession>> downloads;
  std::vector<std::shared_ptr<ChannelTunnel>> tunnels;
  {
    std::shared_lock l(lock_);
    for (const auto& [id, s] : downloads_) downloads.push_back(s);
    tunnels = tunnels_;
  }
  for (const auto& s : downloads) s->cancel_by_error(reason);
  for (const auto& t : tunnels) t->uploaders().cancel_by_error(reason);
}

}  // namespace vesk_wuq::ndn
