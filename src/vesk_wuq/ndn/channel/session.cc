/*
 * Runs the two ends of a chunk transfer over a channel. A download session sends an Interest,
 * turns into a running download on the first piece of its chunk, feeds pieces to a decoder over
 * the chunk cache, and ends with Finish or Cancel; timer ticks drive its resends, loss reports and
 * timeouts. An upload session lends its encoder to the sending side and lets incoming Interests
 * and control messages restart, steer or end it. State changes happen under `lock_`, while waiters
 * run and messages go out after it is released. An ended session drops its strong channel
 * reference and codec objects and keeps a weak channel reference, through which it can still
 * repeat its final word or answer.
 */
#include "vesk_wuq/ndn/channel/session.h"

#include <fmt/format.h>

#include "vesk_base/base/log.h"
#include "vesk_wuq/ndn/channel/channel.h"

namespace vesk_wuq::ndn {

namespace {

constexpr const char* kTarget = "vesk_wuq::ndn::channel::session";

// Callers swap the list out of the session under `lock_` and call this after unlocking, so a
// waiter may call back into the session without deadlock and runs once.
void wake(std::vector<std::function<void()>>& waiters) {
  for (auto& w : waiters) w();
}

}  // namespace

// ---- Download -------------------------------------------------------------------------------

std::shared_ptr<DownloadSession> DownloadSession::interest(ChunkId chunk, TempSeq session_id,
                                                           std::shared_ptr<Channel> channel, DownloadSource source,
                                                           ChunkStreamCache cache, std::optional<std::string> referer,
                                                           std::optional<std::string> group_path) {
  // The clock and config are read here, before `channel` is moved into the session below. Nothing
  // is sent yet; that is left to start().
  const uint64_t now = zarvy_now(channel->clock());
  HistorySpeed history = new_history(channel->config(), now);
  return std::make_shared<DownloadSession>(std::move(chunk), session_id, std::move(channel), std::move(source),
                                           std::move(cache), std::move(referer), std::move(group_path),
                                           std::move(history));
}

// The parameters are moved from, so `display_` is built from the members `chunk_` and `source_`,
// and `channel_` takes the pointer after `clock_` and `weak_channel_` have used it. Members
// initialise in declaration order, so the class must keep that order. `clock_` is still read after
// `channel_` is dropped, so the clock has to outlive that reference.
DownloadSession::DownloadSession(ChunkId chunk, TempSeq session_id, std::shared_ptr<Channel> channel,
                                 DownloadSource source, ChunkStreamCache cache, std::optional<std::string> referer,
                                 std::optional<std::string> group_path, HistorySpeed history)
    : chunk_(std::move(chunk)),
      session_id_(session_id),
      source_(std::move(source)),
      referer_(std::move(referer)),
      group_path_(std::move(group_path)),
      display_(fmt::format("DownloadSession{{session_id:{}, chunk:{}, source:{}}}", session_id.value,
                           chunk_.to_string(), source_.target.to_string())),
      clock_(&channel->clock()),
      weak_channel_(channel),
      cache_(std::move(cache)),
      channel_(std::move(channel)),
      history_(std::move(history)) {}

// A resend repeats the same session id and fields, so the uploader can match it to the running
// session. No method here changes these fields, so this runs without `lock_`.
Interest DownloadSession::make_interest() const {
  return Interest{session_id_, chunk_, source_.codec_desc, referer_, std::nullopt, group_path_};
}

void DownloadSession::send_interest(const std::shared_ptr<Channel>& channel, const Interest& interest) {
  channel->interest(interest);
  VESK_LOG_INFO(kTarget, "{} sent {}", display_, interest.to_string());
}

// A repeated command also takes a fresh sequence. The channel is passed in because `channel_` may
// already have been released when the final word is sent.
void DownloadSession::send_control(const std::shared_ptr<Channel>& channel, PieceControlCommand command,
                                   std::optional<uint32_t> max_index, std::optional<std::vector<IndexRange>> lost) {
  channel->send_piece_control(PieceControl{channel->next_piece_control_sequence(), session_id_, chunk_, command,
                                           max_index, std::move(lost)});
}

void DownloadSession::start() {
  std::shared_ptr<Channel> channel;
  {
    std::unique_lock l(lock_);
    // `last_sent_` marks that the first Interest went out, so a second start() does nothing.
    if (kind_ != Kind::Requesting || last_sent_) return;
    const uint64_t now = zarvy_now(*clock_);
    last_sent_ = now;
    // The distance between `last_sent_` and `resend_at_` is the current backoff step;
    // on_time_escape doubles it at each resend.
    resend_at_ = now + micros_of(channel_->config().resend_interval);
    ++interests_sent_;
    channel = channel_;
  }
  send_interest(channel, make_interest());
}

// Requesting is reported as Downloading, so callers can't tell from this whether a piece has
// arrived. Only Canceled carries an error.
DownloadSessionState DownloadSession::state() const {
  std::shared_lock l(lock_);
  switch (kind_) {
    case Kind::Requesting:
    case Kind::Downloading:
      return {DownloadSessionState::Kind::Downloading, std::nullopt};
    case Kind::Finished:
      return {DownloadSessionState::Kind::Finished, std::nullopt};
    case Kind::Canceled:
      break;
  }
  return {DownloadSessionState::Kind::Canceled, error_};
}

uint32_t DownloadSession::interests_sent() const {
  std::shared_lock l(lock_);
  return interests_sent_;
}

bool DownloadSession::final_word_due() const {
  std::shared_lock l(lock_);
  return final_resend_at_.has_value();
}

// The caller holds `lock_` exclusively. A time already set is kept, so a burst of late pieces
// leads to one repeat rather than pushing it back each time. Returns true only when it set a new
// time, and then the caller must call ask_tick() after unlocking. `channel_` is gone by now, hence
// the weak reference.
bool DownloadSession::schedule_resend_locked(uint64_t now) {
  if (final_resend_at_) return false;
  auto channel = weak_channel_.lock();
  if (!channel) return false;
  final_resend_at_ = now + micros_of(channel->config().resend_interval);
  return true;
}

void DownloadSession::ask_tick() {
  // A closed session's channel may be idle, and its timer asleep.
  if (auto channel = weak_channel_.lock()) channel->tick_soon();
}

// For pieces A A B A and a session on chunk A, the first two go in as one run, B is skipped, and
// the last A forms a second run.
void DownloadSession::push_piece_run(std::span<const PieceDataView> pieces,
                                     const std::shared_ptr<ChannelTunnel>& tunnel) {
  // A piece naming another chunk under this session's id is nobody's piece of this chunk: the
  // run is taken in the stretches between such pieces.
  while (!pieces.empty()) {
    size_t skip = 0;
    while (skip < pieces.size() && pieces[skip].chunk != chunk_) ++skip;
    pieces = pieces.subspan(skip);
    size_t len = 0;
    while (len < pieces.size() && pieces[len].chunk == chunk_) ++len;
    if (len == 0) return;
    // False means the session is no longer downloading, so the rest of the run is dropped.
    if (!push_own_pieces(pieces.first(len), tunnel)) return;
    pieces = pieces.subspan(len);
  }
}

// Returns true only while the download goes on. The state is examined under `lock_`, but decoding
// and cancelling happen after it is released.
bool DownloadSession::push_own_pieces(std::span<const PieceDataView> pieces,
                                      const std::shared_ptr<ChannelTunnel>& tunnel) {
  // Counts payload bytes before decoding, so the speed includes pieces the decoder later drops.
  uint64_t bytes = 0;
  for (const PieceDataView& piece : pieces) bytes += piece.data.size();
  std::shared_ptr<ChunkDecoder> decoder;
  std::optional<ZarvyError> failed;
  bool resend = false;
  {
    std::unique_lock l(lock_);
    // The clock is read only where the time is used: not for the pieces of a running download.
    switch (kind_) {
      // The first piece is what answers the Interest: it creates the decoder and stops the resend
      // timer.
      case Kind::Requesting: {
        const uint64_t now = zarvy_now(*clock_);
        auto made = StreamDecoder::create(source_.codec_desc, *cache_);
        if (!made) {
          // `kind_` stays Requesting here, which lets cancel_by_error below still end the session.
          // It can't be called at this point because it takes `lock_` itself.
          failed = made.error();
          break;
        }
        decoder_ = std::shared_ptr<ChunkDecoder>(std::move(*made));
        // The estimator belongs to the tunnel that brought the first piece; pieces arriving later
        // over another tunnel don't replace it.
        estimator_ = tunnel->download_state();
        kind_ = Kind::Downloading;
        resend_at_.reset();
        rate_ = ByteRate(now);
        rate_.bytes = bytes;
        progress_at_ = now;
        decoder = decoder_;
        break;
      }
      case Kind::Downloading:
        rate_.bytes += bytes;
        decoder = decoder_;
        break;
      // Pieces arriving after the end suggest that the uploader missed Finish or Cancel, so a
      // repeat is scheduled.
      case Kind::Finished:
      case Kind::Canceled:
        resend = schedule_resend_locked(zarvy_now(*clock_));
        break;
    }
  }
  if (resend) ask_tick();
  if (!decoder && !failed) return false;
  if (failed) {
    cancel_by_error(*failed);
    return false;
  }
  // The local shared pointer keeps the decoder alive even if another thread cancels the session
  // and resets `decoder_` meanwhile.
  return decode(pieces, *decoder);
}

bool DownloadSession::decode(std::span<const PieceDataView> pieces, ChunkDecoder& decoder) {
  // Runs without `lock_`, so state queries and timer ticks aren't blocked while pieces are
  // processed.
  PushRunResult pushed = decoder.push_piece_run(pieces);
  if (pushed.first_error) {
    VESK_LOG_DEBUG(kTarget, "{} drop {} piece(s): {}", display_, pushed.dropped, pushed.first_error->to_string());
  }
  Waiters waiters;
  std::shared_ptr<Channel> channel;
  {
    std::unique_lock l(lock_);
    // The session may have ended while the decoder ran; `estimator_` is then null and must not be
    // touched.
    if (kind_ != Kind::Downloading) return false;
    // The pieces of one run came at one instant: the estimator hears of them once.
    if (pushed.valid > 0) estimator_->on_piece_data();
    // Consumed by on_time_escape. Pieces that are valid but not stored reach the estimator without
    // counting as progress.
    if (pushed.stored > 0) progressed_ = true;
    if (!pushed.finished) return true;
    VESK_LOG_INFO(kTarget, "{} finished", display_);
    waiters.swap(waiters_);
    kind_ = Kind::Finished;
    final_resend_at_.reset();
    // The strong reference moves to a local, so Finish can still be sent after the session has let
    // go of the channel.
    channel = std::move(channel_);
    estimator_.reset();
    decoder_.reset();
    cache_.reset();
  }
  wake(waiters);
  send_control(channel, PieceControlCommand::Finish);
  return false;
}

// Ok needs no action, since the pieces themselves are the answer. WouldBlock only delays, and any
// other code ends the session.
void DownloadSession::on_resp_interest(const RespInterest& resp) {
  if (resp.err == ZarvyErrorCode::Ok) return;
  if (resp.err == ZarvyErrorCode::WouldBlock) {
    std::unique_lock l(lock_);
    const uint64_t now = zarvy_now(*clock_);
    bool resend = false;
    switch (kind_) {
      case Kind::Requesting:
        // `last_sent_` is left alone, so the wait feeds into the backoff. With the Interest sent
        // at 0, WouldBlock at 100 and a block interval of 500, the resend falls due at 600 and the
        // step after it is 2 * 600 = 1200.
        resend_at_ = now + micros_of(channel_->config().block_interval);
        break;
      case Kind::Downloading:
        estimator_->on_resp_interest();
        break;
      case Kind::Finished:
      case Kind::Canceled:
        resend = schedule_resend_locked(now);
        break;
    }
    // ask_tick() calls into the channel, so the lock is given up first.
    l.unlock();
    if (resend) ask_tick();
    return;
  }
  VESK_LOG_ERROR(kTarget, "{} cancel by err {}", display_, resp.err.debug_name());
  Waiters waiters;
  {
    std::unique_lock l(lock_);
    // The first outcome stands: an ended session keeps its state and error.
    if (kind_ != Kind::Requesting && kind_ != Kind::Downloading) return;
    kind_ = Kind::Canceled;
    error_ = ZarvyError(resp.err, "cancel by remote");
    final_resend_at_.reset();
    waiters.swap(waiters_);
    // No Cancel is sent, as the uploader itself reported the error. If its pieces still arrive
    // later, push_own_pieces schedules one.
    channel_.reset();
    estimator_.reset();
    decoder_.reset();
    cache_.reset();
  }
  wake(waiters);
}

// Chooses one action under `lock_`, copies what it needs into locals, and carries it out after
// unlocking, because the sends and cancel_by_error must not run with the lock held.
void DownloadSession::on_time_escape(uint64_t now) {
  std::shared_ptr<Channel> channel;
  enum class Do : uint8_t { Nothing, Resend, GiveUp, Stopped, Stall, Finish, Cancel } what = Do::Nothing;
  std::shared_ptr<ChunkDecoder> decoder;
  {
    std::unique_lock l(lock_);
    switch (kind_) {
      case Kind::Requesting:
        if (resend_at_ && *resend_at_ < now && last_sent_) {
          // The Interest from start() counts too: with a limit of 3 there are two resends, and the
          // next expiry gives up.
          if (interests_sent_ >= channel_->config().interest_resend_limit) {
            what = Do::GiveUp;
          } else {
            // Must come before `last_sent_` is overwritten. With a step of 500, sent at 0 and a
            // tick at 510, the next resend is due at 510 + 1000 = 1510, and the step after that is
            // 2000.
            resend_at_ = now + 2 * (*resend_at_ - *last_sent_);
            last_sent_ = now;
            ++interests_sent_;
            channel = channel_;
            what = Do::Resend;
          }
        }
        break;
      case Kind::Downloading:
        // Only a piece not held before counts: a source that repeats old ones, or answers
        // Continue with nothing, must not hold the download for good.
        if (progressed_) {
          progressed_ = false;
          progress_at_ = now;
        } else if (now > progress_at_ && now - progress_at_ >= micros_of(channel_->config().piece_timeout)) {
          // Reached only when `now` is past `progress_at_`, a test that keeps the unsigned
          // difference from wrapping. The timeout is checked before the estimator, so a dead
          // source is not asked for lost pieces again.
          what = Do::Stopped;
          break;
        }
        if (estimator_->on_time_escape(now)) {
          decoder = decoder_;
          channel = channel_;
          what = Do::Stall;
        }
        break;
      case Kind::Finished:
      case Kind::Canceled:
        if (final_resend_at_ && *final_resend_at_ < now) {
          // One repeat per schedule: another follows only if a further late piece or WouldBlock
          // answer sets the time again.
          final_resend_at_.reset();
          // If the channel is already gone, the final word is dropped silently.
          channel = weak_channel_.lock();
          if (channel) what = kind_ == Kind::Finished ? Do::Finish : Do::Cancel;
        }
        break;
    }
  }
  switch (what) {
    case Do::Nothing:
      return;
    case Do::Resend:
      send_interest(channel, make_interest());
      return;
    case Do::GiveUp:
      cancel_by_error(ZarvyError(ZarvyErrorCode::Timeout, "no answer to interest"));
      return;
    case Do::Stopped:
      cancel_by_error(ZarvyError(ZarvyErrorCode::Timeout, "source stopped sending pieces"));
      return;
    case Do::Stall: {
      // Works on the local decoder reference outside the lock. An empty result means there is
      // nothing to ask for.
      auto missing = decoder->require_index();
      if (!missing) return;
      std::string ranges;
      for (const auto& r : missing->lost) ranges += r.to_string() + " ";
      VESK_LOG_DEBUG(kTarget, "{} dectect loss piece max_index:{} lost_index:{}", display_,
                     missing->max_index ? std::to_string(*missing->max_index) : std::string("None"), ranges);
      send_control(channel, PieceControlCommand::Continue, missing->max_index, std::move(missing->lost));
      return;
    }
    case Do::Finish:
      send_control(channel, PieceControlCommand::Finish);
      return;
    case Do::Cancel:
      send_control(channel, PieceControlCommand::Cancel);
      return;
  }
}

// Ends the session for a local reason and, unlike a remote error in on_resp_interest, tells the
// uploader with Cancel. Must be called without `lock_`.
void DownloadSession::cancel_by_error(const ZarvyError& error) {
  VESK_LOG_ERROR(kTarget, "{} cancel by err {}", display_, error.to_string());
  Waiters waiters;
  std::shared_ptr<Channel> channel;
  {
    std::unique_lock l(lock_);
    if (kind_ != Kind::Requesting && kind_ != Kind::Downloading) return;
    kind_ = Kind::Canceled;
    error_ = error;
    final_resend_at_.reset();
    waiters.swap(waiters_);
    channel = std::move(channel_);
    estimator_.reset();
    decoder_.reset();
    cache_.reset();
  }
  wake(waiters);
  if (channel) send_control(channel, PieceControlCommand::Cancel);
}

// The check and the insertion share one lock, so a session ending at the same moment can't miss
// the callback. On an ended session `done` runs at once on the caller's thread.
void DownloadSession::on_end(std::function<void()> done) {
  {
    std::unique_lock l(lock_);
    if (kind_ == Kind::Requesting || kind_ == Kind::Downloading) {
      waiters_.push_back(std::move(done));
      return;
    }
  }
  done();
}

// Meant for periodic calls: each one adds a sample to the history. Waiting for the first piece
// adds zeros, which count in the average, and an ended session adds none.
uint32_t DownloadSession::calc_speed(uint64_t now) {
  std::unique_lock l(lock_);
  switch (kind_) {
    case Kind::Requesting:
      history_.update(0, now);
      return 0;
    case Kind::Downloading: {
      const uint32_t speed = rate_.calc(now);
      history_.update(speed, now);
      return speed;
    }
    default:
      return 0;
  }
}

// Returns the sample stored by the last calc_speed() and measures nothing itself.
uint32_t DownloadSession::cur_speed() const {
  std::shared_lock l(lock_);
  return kind_ == Kind::Downloading ? history_.latest() : 0;
}

uint32_t DownloadSession::history_speed() const {
  std::shared_lock l(lock_);
  return kind_ == Kind::Requesting || kind_ == Kind::Downloading ? history_.average() : 0;
}

// ---- Upload ---------------------------------------------------------------------------------

UploadSession::UploadSession(ChunkId chunk, TempSeq session_id, ChunkCodecDesc desc,
                             std::unique_ptr<ChunkEncoder> encoder, const std::shared_ptr<Channel>& channel,
                             HistorySpeed history, uint64_t now)
    : chunk_(std::move(chunk)),
      session_id_(session_id),
      desc_(std::move(desc)),
      display_(fmt::format("UploadSession{{session_id:{}, chunk:{}, remote:{}}}", session_id.value,
                           chunk_.to_string(), channel->remote().to_string())),
      clock_(&channel->clock()),
      weak_channel_(channel),
      encoder_(std::move(encoder)),
      channel_(channel),
      history_(std::move(history)),
      rate_(now),
      last_activity_(now) {}

// `now` and `silence` share the clock's unit. The shared lock is released before cancel_by_error,
// which takes `lock_` exclusively and would deadlock otherwise.
void UploadSession::on_time_escape(uint64_t now, uint64_t silence) {
  {
    std::shared_lock l(lock_);
    // With a silence of 30 and activity at 100, a tick at 130 keeps the session and 131 cancels
    // it. `now` may be older than `last_activity_`, so it is compared before subtracting. Sent
    // bytes count as activity too, not only messages from the downloader.
    if (kind_ != Kind::Uploading || now <= last_activity_ || now - last_activity_ <= silence) return;
  }
  (void)cancel_by_error(ZarvyError(ZarvyErrorCode::Timeout, "downloader silent"));
}

// Goes through the weak reference because it is also used after the session has ended and released
// `channel_`.
void UploadSession::answer(ZarvyErrorCode code) {
  auto channel = weak_channel_.lock();
  if (!channel) return;
  channel->resp_interest(RespInterest{session_id_, chunk_, code, std::nullopt, std::nullopt, std::nullopt});
}

// The returned reference keeps the encoder usable for a sender even if the session ends in
// between; null means there is nothing more to send.
std::shared_ptr<ChunkEncoder> UploadSession::sending_encoder() const {
  std::shared_lock l(lock_);
  return kind_ == Kind::Uploading ? encoder_ : nullptr;
}

// Call without `lock_`, since a failure cancels the session. The session keeps the error code with
// a general text, while the caller gets the encoder's own error.
ZarvyResult<size_t> UploadSession::next_piece(ChunkEncoder& encoder, MutByteSpan buf) {
  auto got = encoder.next_piece(session_id_, buf);
  if (!got) {
    const ZarvyError failed(got.error().code(), "encoder failed");
    (void)cancel_by_error(failed);
    return got.error();
  }
  return *got;
}

void UploadSession::count_sent(uint64_t bytes) {
  // Returning early keeps an empty send from refreshing `last_activity_` and so holding off the
  // silence timeout.
  if (bytes == 0) return;
  const uint64_t now = zarvy_now(*clock_);
  std::unique_lock l(lock_);
  if (kind_ != Kind::Uploading) return;
  rate_.bytes += bytes;
  total_ += bytes;
  last_activity_ = now;
}

// Treats an Interest for this session as a request to start over. A finished session stays quiet,
// and a canceled one repeats its error code in case the downloader missed it.
void UploadSession::on_interest(const Interest&) {
  std::shared_ptr<ChunkEncoder> encoder;
  std::optional<ZarvyErrorCode> code;
  {
    std::unique_lock l(lock_);
    last_activity_ = zarvy_now(*clock_);
    if (kind_ == Kind::Finished) return;
    if (kind_ == Kind::Canceled) code = error_->code();
    else encoder = encoder_;
  }
  if (code) {
    answer(*code);
    return;
  }
  VESK_LOG_DEBUG(kTarget, "{} will reset index", display_);
  // A downloader still in Requesting reacts to WouldBlock by waiting its block interval before the
  // next Interest.
  if (!encoder->reset()) answer(ZarvyErrorCode::WouldBlock);
}

ZarvyResult<void> UploadSession::on_piece_control(const PieceControl& control) {
  std::vector<std::function<void()>> waiters;
  {
    std::unique_lock l(lock_);
    // Any control message counts as a sign of life, even one the switch below refuses.
    last_activity_ = zarvy_now(*clock_);
  }
  switch (control.command) {
    case PieceControlCommand::Continue: {
      std::shared_ptr<ChunkEncoder> encoder;
      std::optional<ZarvyErrorCode> code;
      {
        std::shared_lock l(lock_);
        if (kind_ == Kind::Finished) return {};
        // `error_` is set under the same lock as `kind_` in both places that cancel, so it holds a
        // value here. A Continue without max_index leaves `encoder` null and changes nothing.
        if (kind_ == Kind::Canceled) code = error_->code();
        else if (control.max_index) encoder = encoder_;
      }
      if (code) {
        answer(*code);
      } else if (encoder) {
        static const std::vector<IndexRange> kNone;
        // merge() runs outside the lock on a local reference. When it refuses, the downloader gets
        // WouldBlock, which it passes to its estimator while downloading.
        if (!encoder->merge(control.max_index, control.lost_index ? *control.lost_index : kNone)) {
          answer(ZarvyErrorCode::WouldBlock);
        }
      }
      return {};
    }
    case PieceControlCommand::Finish: {
      {
        std::unique_lock l(lock_);
        // The downloader may repeat Finish, so one that arrives after the end is accepted without
        // effect.
        if (kind_ != Kind::Uploading) return {};
        VESK_LOG_INFO(kTarget, "{} finished", display_);
        kind_ = Kind::Finished;
        // Mirrors `kind_` in an atomic, so it has to be cleared wherever the session leaves
        // Uploading.
        uploading_.store(false, std::memory_order_release);
        waiters.swap(waiters_);
        encoder_.reset();
        channel_.reset();
      }
      wake(waiters);
      return {};
    }
    case PieceControlCommand::Cancel: {
      VESK_LOG_INFO(kTarget, "{} canceled by remote", display_);
      {
        std::unique_lock l(lock_);
        // A session that has already ended keeps its first outcome, so a repeated Cancel doesn't
        // overwrite the error. No answer is sent, as the downloader asked for the end itself.
        if (kind_ != Kind::Uploading) return {};
        kind_ = Kind::Canceled;
        uploading_.store(false, std::memory_order_release);
        error_ = ZarvyError(ZarvyErrorCode::Interrupted, "cancel by remote");
        waiters.swap(waiters_);
        encoder_.reset();
        channel_.reset();
      }
      wake(waiters);
      return {};
    }
    case PieceControlCommand::Pause:
      break;
  }
  // Only Pause, or a command value outside the enum, gets here; the upload itself carries on.
  return ZarvyError(ZarvyErrorCode::NotSupport, "pause not supported");
}

// Returns Normal whether or not this call ended the session, so the result can't be used to tell
// the two apart.
ZarvyResult<NdnTaskControlState> UploadSession::cancel_by_error(ZarvyError error) {
  std::vector<std::function<void()>> waiters;
  {
    std::unique_lock l(lock_);
    if (kind_ != Kind::Uploading) return NdnTaskControlState::Normal;
    VESK_LOG_INFO(kTarget, "{} canceled by err:{}", display_, error.to_string());
    kind_ = Kind::Canceled;
    uploading_.store(false, std::memory_order_release);
    error_ = error;
    waiters.swap(waiters_);
    encoder_.reset();
    channel_.reset();
  }
  // Sent after unlocking, and before the waiters run, so the downloader is told even if a waiter
  // takes long.
  answer(error.code());
  wake(waiters);
  return NdnTaskControlState::Normal;
}

// As on the download side, the state check and the insertion share one lock, so each callback runs
// once, either at the end or right away.
void UploadSession::on_end(std::function<void()> done) {
  {
    std::unique_lock l(lock_);
    if (kind_ == Kind::Uploading) {
      waiters_.push_back(std::move(done));
      return;
    }
  }
  done();
}

bool UploadSession::ended() const {
  std::shared_lock l(lock_);
  return kind_ != Kind::Uploading;
}

NdnTaskState UploadSession::state() const {
  std::shared_lock l(lock_);
  switch (kind_) {
    case Kind::Uploading:
      return NdnTaskState::running();
    case Kind::Finished:
      return NdnTaskState::finished();
    case Kind::Canceled:
      break;
  }
  // Canceled is the only state left here, and it is set together with `error_`.
  return NdnTaskState::failed(*error_);
}

uint32_t UploadSession::cur_speed() const {
  std::shared_lock l(lock_);
  return kind_ == Kind::Uploading ? history_.latest() : 0;
}

uint32_t UploadSession::history_speed() const {
  std::shared_lock l(lock_);
  return kind_ == Kind::Uploading ? history_.average() : 0;
}

// A canceled upload reports 0 whatever was sent before, while a finished one keeps its total.
uint64_t UploadSession::transfered() const {
  std::shared_lock l(lock_);
  return kind_ == Kind::Canceled ? 0 : total_;
}

// Adds a sample to the history that cur_speed() and history_speed() read, so those two stand still
// unless this is called regularly.
uint32_t UploadSession::calc_speed(uint64_t now) {
  std::unique_lock l(lock_);
  if (kind_ != Kind::Uploading) return 0;
  const uint32_t speed = rate_.calc(now);
  history_.update(speed, now);
  return speed;
}

}  // namespace vesk_wuq::ndn
