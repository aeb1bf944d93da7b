/*
 * Carries the pieces of several uploads over one transport tunnel, paced by a congestion window on
 * UDP and by free queue space on TCP. Uploaders holds the sessions, and a Pass draws pieces from
 * them in turn and credits the bytes. On UDP the last piece of a pass bears a sequence that the
 * receiver echoes; the echo, or its absence past the rto, takes the pass off the air and lets
 * send_window start another. On TCP, fill() runs on a drain, a new upload, a ready piece or a
 * tick. UdpDownloadState keeps the downloader's side: the deadline after which a silence is
 * reported.
 */
#include "vesk_wuq/ndn/channel/tunnel.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "vesk_base/base/log.h"
#include "vesk_base/base/time.h"
#include "vesk_wuq/ndn/channel/session.h"
#include "vesk_wuq/ndn/history_speed.h"
#include "vesk_wuq/tunnel/tcp.h"

namespace vesk_wuq::ndn {

namespace {

constexpr const char* kTarget = "vesk_wuq::ndn::channel::tunnel";

// Pieces a TCP fill pass takes and queues at once.
constexpr size_t kFillBatch = 32;

// Writes the low `bytes` bytes of `v`, highest first, and drops anything above them: 0x0514 in 2
// bytes becomes 05 14.
void put_be(uint8_t* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

uint64_t get_be(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// Of two estimate sequences, the one sent later (sequences wrap).
uint32_t newer_sequence(uint32_t stored, uint32_t got) {
  // A stored 0 means that no sequence was seen yet. Otherwise a distance of 2^31 or more is read
  // as a wrap, and the smaller number is the later one: stored 0xFFFFFFFE and got 1 differ by
  // 0xFFFFFFFD, so 1 wins.
  if (stored == 0) return got;
  const uint32_t diff = stored > got ? stored - got : got - stored;
  if (diff < 0x80000000u) return std::max(stored, got);
  return std::min(stored, got);
}

}  // namespace

uint64_t zarvy_now(const vesk_base::Clock& clock) {
  return vesk_base::system_time_to_zarvy_time(clock.system_now());
}

// Rounds toward zero to whole microseconds. A negative duration would turn into a huge unsigned
// value, so the intervals passed in must not be negative.
uint64_t micros_of(Duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// Falls back to the default speed configuration when create refuses the configured one. The second
// result is dereferenced unchecked, so the defaults must stay acceptable to create.
HistorySpeed new_history(const NdnChannelConfig& config, uint64_t now) {
  auto h = HistorySpeed::create(0, config.history_speed, now);
  if (!h) h = HistorySpeed::create(0, HistorySpeedConfig{}, now);
  return std::move(*h);
}

// Layout: bytes 0 to 7 stay zero, the code is byte 8, the sequence bytes 9 to 12 and the received
// count bytes 13 to 20, both big-endian. decode must be changed together with it.
std::array<uint8_t, ChannelEstimate::kLen> ChannelEstimate::encode() const {
  std::array<uint8_t, kLen> out{};
  out[8] = kChannelEstimateCode;
  put_be(out.data() + 9, sequence, 4);
  put_be(out.data() + 13, received, 8);
  return out;
}

// Takes the bytes that follow the code, so its offsets are 9 less than those in encode: sequence
// at 0, count at 4. Anything past 12 bytes is ignored.
ZarvyResult<ChannelEstimate> ChannelEstimate::decode(ByteSpan after_code) {
  if (after_code.size() < 12) return ZarvyError(ZarvyErrorCode::InvalidData, "short channel estimate");
  return ChannelEstimate{static_cast<uint32_t>(get_be(after_code.data(), 4)), get_be(after_code.data() + 4, 8)};
}

uint32_t ByteRate::calc(uint64_t now) {
  // With no time passed, the last speed is returned and the bytes stay counted for the next call,
  // which also keeps a zero interval out of speed_of.
  if (now > last_calc) {
    speed = speed_of(bytes, now - last_calc, speed);
    bytes = 0;
    last_calc = now;
  }
  return speed;
}

// The argument is moved into raw_ first, so the later initializers must read the member and raw_
// must be declared ahead of them. active_timestamp_ keeps the remote timestamp seen at creation,
// which is handed to mark_dead if the tunnel breaks.
ChannelTunnel::ChannelTunnel(DynamicTunnel raw, uint64_t now)
    : raw_(std::move(raw)),
      display_(fmt::format("{{tunnel:{}}}", raw_->to_string())),
      start_at_(now),
      active_timestamp_(raw_->state().remote_timestamp()),
      uploaders_(now) {}

// ---- Uploaders ------------------------------------------------------------------------------

uint64_t Uploaders::count() const {
  std::shared_lock l(lock_);
  return sessions_.size();
}

std::shared_ptr<UploadSession> Uploaders::find(TempSeq session_id) const {
  std::shared_lock l(lock_);
  for (const auto& s : sessions_) {
    if (s->session_id().value == session_id.value) return s;
  }
  return nullptr;
}

std::vector<std::shared_ptr<UploadSession>> Uploaders::sessions() const {
  std::shared_lock l(lock_);
  return sessions_;
}

// A session whose id is already listed is dropped without a word, and changes_ stays as it was.
// Every real change of the list must bump changes_ under lock_, since a running Pass relies on it
// to notice that its cached session may be out of date.
void Uploaders::add(std::shared_ptr<UploadSession> session) {
  std::unique_lock l(lock_);
  for (const auto& s : sessions_) {
    if (s->session_id().value == session->session_id().value) return;
  }
  sessions_.push_back(std::move(session));
  changes_.fetch_add(1, std::memory_order_release);
}

// Hands the list's reference to the caller without ending the session; an unknown id gives null.
std::shared_ptr<UploadSession> Uploaders::remove(TempSeq session_id) {
  std::shared_ptr<UploadSession> out;
  std::unique_lock l(lock_);
  auto it = std::find_if(sessions_.begin(), sessions_.end(),
                         [&](const auto& s) { return s->session_id().value == session_id.value; });
  if (it == sessions_.end()) return nullptr;
  out = std::move(*it);
  sessions_.erase(it);
  changes_.fetch_add(1, std::memory_order_release);
  return out;
}

void Uploaders::cancel_by_error(const ZarvyError& error) {
  std::vector<std::shared_ptr<UploadSession>> taken;
  {
    // The list is emptied under the lock but the sessions are cancelled after it. Cancelling can
    // run end callbacks, and one that came back to remove() would otherwise wait for a lock its
    // own thread holds.
    std::unique_lock l(lock_);
    taken.swap(sessions_);
    changes_.fetch_add(1, std::memory_order_release);
  }
  for (const auto& s : taken) (void)s->cancel_by_error(error);
}

// Writes one piece into `buf` and returns its length, or 0 when no session has one now. Sessions
// take turns through cursor_, which belongs to Uploaders, so the next Pass goes on where this one
// stopped. A session whose encoder fails is treated like one with nothing to send.
size_t Uploaders::Pass::next_piece(MutByteSpan buf) {
  // The one session of an unchanged list comes up again without the list's lock: a transfer
  // of one chunk took it for every piece.
  if (alone_ && uploaders_.changes_.load(std::memory_order_acquire) == seen_) {
    if (!encoder_ || !session_->uploading()) return 0;
    auto got = session_->next_piece(*encoder_, buf);
    if (!got || *got == 0) return 0;
    session_sent_ += *got;
    return *got;
  }
  size_t total = 0;
  for (size_t asked = 0;; ++asked) {
    std::shared_ptr<UploadSession> next;
    {
      std::unique_lock l(uploaders_.lock_);
      const auto& sessions = uploaders_.sessions_;
      // Relaxed is enough here, because changes_ is only modified under the lock held at this
      // point.
      seen_ = uploaders_.changes_.load(std::memory_order_relaxed);
      alone_ = sessions.size() == 1;
      if (sessions.empty()) return 0;
      // The list size at the first look limits the search to one round, even if sessions come and
      // go meanwhile. With three sessions and cursor_ at 4, the slots tried are 1, 2 and 0, and
      // then the call returns 0.
      if (asked == 0) total = sessions.size();
      if (asked >= total) return 0;
      const auto& s = sessions[uploaders_.cursor_ % sessions.size()];
      ++uploaders_.cursor_;
      // The encoder is fetched again only when the turn passes to another session; the same
      // session keeps the one already held.
      if (s != session_) next = s;
    }
    if (next) {
      // Must come before session_ is replaced, or the bytes taken from the previous session would
      // be credited to the new one.
      count();
      session_ = std::move(next);
      encoder_ = session_->sending_encoder();
    }
    if (!encoder_ || !session_->uploading()) continue;
    auto got = session_->next_piece(*encoder_, buf);
    if (got && *got > 0) {
      session_sent_ += *got;
      return *got;
    }
  }
}

void Uploaders::Pass::count() {
  // Also covers a Pass that never picked a session, where session_ is still null.
  if (session_sent_ == 0) return;
  session_->count_sent(session_sent_);
  sent_ += std::exchange(session_sent_, 0);
}

// Settles the last session first, since count() is what moves its bytes into sent_. The shared
// rate is then raised once for the whole pass, which spares the list's lock for each piece.
Uploaders::Pass::~Pass() {
  count();
  if (sent_ == 0) return;
  std::unique_lock l(uploaders_.lock_);
  uploaders_.rate_.bytes += sent_;
}

// Needs the exclusive lock though it looks like a read: calc clears the byte count and moves the
// start of the measured interval.
Uploaders::Speed Uploaders::calc_speed(uint64_t now) {
  std::unique_lock l(lock_);
  return {rate_.calc(now), sessions_.size()};
}

// ---- Creation -------------------------------------------------------------------------------

namespace {

// The piece queue of the transport's own TCP tunnel.
class TcpTunnelPieces final : public DataPieceQueue {
 public:
  explicit TcpTunnelPieces(std::shared_ptr<tcp::Tunnel> t) : t_(std::move(t)) {}
  ZarvyResult<size_t> fill_pieces(size_t max, const std::function<size_t(MutByteSpan record)>& make) override {
    return t_->fill_data_pieces(max, make);
  }
  void set_on_drain(std::function<void()> on_drain) override { t_->set_piece_drain(std::move(on_drain)); }

 private:
  std::shared_ptr<tcp::Tunnel> t_;
};

}  // namespace

// Picks the tunnel kind by the local endpoint. `first_sequence` matters to UDP only, as TCP sends
// no estimate sequences.
ZarvyResult<std::shared_ptr<ChannelTunnel>> new_channel_tunnel(const DynamicTunnel& raw,
                                                               const NdnChannelConfig& config,
                                                               uint32_t first_sequence,
                                                               const vesk_base::Clock& clock) {
  if (!raw || !raw->state().is_active()) return ZarvyError(ZarvyErrorCode::ErrorState, "tunnel's dead");
  if (raw->local().is_tcp()) {
    // A raw tunnel that is itself a piece queue is preferred; the transport's own TCP tunnel is
    // wrapped in an adapter. A TCP tunnel that is neither is refused, because fill() has no other
    // way to send.
    std::shared_ptr<DataPieceQueue> queue = std::dynamic_pointer_cast<DataPieceQueue>(raw.shared());
    if (!queue) {
      if (auto t = raw.as<tcp::Tunnel>()) queue = std::make_shared<TcpTunnelPieces>(std::move(t));
    }
    if (!queue) return ZarvyError(ZarvyErrorCode::NotSupport, "tcp tunnel without piece queue");
    return std::shared_ptr<ChannelTunnel>(TcpChannelTunnel::create(raw, std::move(queue), clock));
  }
  return std::shared_ptr<ChannelTunnel>(std::make_shared<UdpChannelTunnel>(raw, config, first_sequence, clock));
}

// ---- UDP ------------------------------------------------------------------------------------

UdpChannelTunnel::UdpChannelTunnel(DynamicTunnel raw, const NdnChannelConfig& config,
                                   uint32_t first_sequence, const vesk_base::Clock& clock)
    : ChannelTunnel(std::move(raw), zarvy_now(clock)),
      config_(config),
      clock_(clock),
      cc_(kMss, config.cc, start_at_),
      next_sequence_(first_sequence) {}

size_t UdpChannelTunnel::stub_count() const {
  std::lock_guard l(send_lock_);
  return stubs_.size();
}

uint64_t UdpChannelTunnel::on_air() const {
  std::lock_guard l(send_lock_);
  return on_air_;
}

CcDuration UdpChannelTunnel::rto() const {
  std::lock_guard l(send_lock_);
  return cc_.rto();
}

uint32_t UdpChannelTunnel::newest_sequence_for_test() const {
  std::lock_guard l(send_lock_);
  return stubs_.empty() ? 0 : stubs_.back().sequence;
}

// Called with send_lock_ held. 0 is skipped because on_piece_data takes it for an unstamped piece
// and would not answer: after 0xFFFFFFFF comes 1.
uint32_t UdpChannelTunnel::next_estimate_sequence() {
  uint32_t s = next_sequence_++;
  if (s == 0) s = next_sequence_++;
  return s;
}

// Gives up passes left unanswered for longer than the rto, tells the congestion control, and then
// uses whatever room that made. An error means the tunnel is dead, either found so or declared so
// here.
ZarvyResult<void> UdpChannelTunnel::on_time_escape(uint64_t now) {
  if (raw_->state().is_dead()) return ZarvyError(ZarvyErrorCode::ErrorState, "tunnel's dead");
  {
    std::unique_lock l(send_lock_);
    cc_.impl().on_time_escape(now);
    const uint64_t rto = static_cast<uint64_t>(cc_.rto().count());
    size_t timed_out = 0;
    uint64_t lost = 0;
    // stubs_ is kept in sending order, so the scan stops at the first pass that is still within
    // its rto. A pass exactly rto old is not yet timed out.
    while (timed_out < stubs_.size()) {
      const Stub& s = stubs_[timed_out];
      if (!(s.send_time < now && now - s.send_time > rto)) break;
      lost += s.pieces;
      ++timed_out;
    }
    if (timed_out > 0) {
      // Both counters count ticks that found a time-out, not the passes lost in them. An answer
      // clears both; a no-response reaction clears only no_resp_count_, so timeout_ticks_ keeps
      // climbing toward the break.
      ++no_resp_count_;
      ++timeout_ticks_;
      if (timeout_ticks_ > config_.udp_break_loss_count) {
        no_resp_count_ = 0;
        timeout_ticks_ = 0;
        stubs_.clear();
        on_air_ = 0;
        // Released first so that whatever mark_dead sets off does not run under send_lock_.
        l.unlock();
        raw_->mark_dead(TunnelState::active(active_timestamp_));
        return ZarvyError(ZarvyErrorCode::Timeout, "udp outcome break");
      }
      stubs_.erase(stubs_.begin(), stubs_.begin() + static_cast<ptrdiff_t>(timed_out));
      on_air_ = on_air_ > lost ? on_air_ - lost : 0;
      // The comparison is strict: with a limit of 2, the third such tick is handled as no response
      // and replaces the rto, while the first two are reported as plain loss. Losses are kept in
      // pieces and reported in bytes, kMss for each.
      if (no_resp_count_ > config_.udp_no_resp_loss_count) {
        VESK_LOG_DEBUG(kTarget, "{} outcome on no resp {} rto {} ", display_, lost, rto);
        no_resp_count_ = 0;
        cc_.set_rto(cc_.impl().on_no_resp(cc_.rto(), kMss * lost));
      } else {
        VESK_LOG_DEBUG(kTarget, "{} outcome on loss count {} rto {} ", display_, lost, rto);
        cc_.impl().on_loss(kMss * lost);
      }
    }
  }
  // Runs after the block above has released send_lock_, which send_window takes itself.
  send_window(now);
  return {};
}

void UdpChannelTunnel::on_upload_added() { send_window(zarvy_now(clock_)); }

std::unique_ptr<ChunkEncoder> UdpChannelTunnel::upload_state(std::unique_ptr<ChunkEncoder> encoder) {
  // Weak, because the tunnel's session list leads to the encoder: a strong pointer in its callback
  // would close a cycle and keep all of them alive.
  std::weak_ptr<UdpChannelTunnel> weak = weak_from_this();
  encoder->set_on_ready([weak] {
    if (auto self = weak.lock()) self->on_upload_added();
  });
  return encoder;
}

// Lets one thread at a time run passes without making the others wait. A caller raises
// pass_wanted_ before trying the lock; if it fails to get it, the holder picks the request up. The
// outer loop looks again after the lock is released, for a request raised after the holder's last
// exchange but before the release, which would otherwise be lost.
void UdpChannelTunnel::send_window(uint64_t now) {
  pass_wanted_.store(true, std::memory_order_release);
  bool first = true;
  while (pass_wanted_.load(std::memory_order_acquire)) {
    std::unique_lock pass(pass_lock_, std::try_to_lock);
    if (!pass.owns_lock()) return;
    while (pass_wanted_.exchange(false, std::memory_order_acq_rel)) {
      // The caller's time fits only the first round; later rounds serve requests that came during
      // it, and an old time would make their round trips look longer.
      if (!first) now = zarvy_now(clock_);
      first = false;
      uint64_t to_send = 0;
      {
        std::lock_guard l(send_lock_);
        // The window counts whole pieces, rounded down. With room for 10 and 7 on the air, 3 may
        // go; when a shrunken window is below on_air_, nothing goes.
        const uint64_t window = cc_.impl().cwnd() / kMss;
        to_send = window > on_air_ ? window - on_air_ : 0;
      }
      if (to_send > 0) send_pass(to_send, now);
    }
  }
}

// Sends at most `pieces` pieces, and fewer when the uploads run dry. The caller holds pass_lock_,
// so no other pass spends the same window room.
void UdpChannelTunnel::send_pass(uint64_t pieces, uint64_t now) {
  // A piece leaves only once the next is made, so the last of the pass is known and can carry
  // the estimate sequence. The pieces made leave together, up to 64 in one send: the thread's
  // buffers hold a full send and the piece made after it.
  constexpr size_t kBatch = 64;
  thread_local std::array<std::array<uint8_t, kCommandBufferLen>, kBatch + 1> buffers{};
  std::array<MutByteSpan, kBatch> ready;
  auto results = pass_results<kBatch>();
  // Each buffer keeps this many bytes free in front of the piece, and the spans sent start at the
  // buffer's beginning, header room included.
  const size_t header = raw_->raw_data_header_len();
  Uploaders::Pass uploads(uploaders_);
  auto produce = [&](size_t i) {
    return uploads.next_piece(MutByteSpan(buffers[i].data() + header, buffers[i].size() - header));
  };
  uint64_t sent_bytes = 0;
  auto send = [&](size_t n) {
    raw_->send_raw_datas(std::span<const MutByteSpan>(ready.data(), n), std::span(results).first(n));
    // A failed send adds no bytes, but its piece still counts as on the air until the pass is
    // answered or times out.
    for (size_t k = 0; k < n; ++k) {
      if (results[k]) sent_bytes += *results[k];
    }
  };
  size_t cur = 0;
  size_t cur_len = produce(0);
  uint64_t produced = cur_len > 0 ? 1 : 0;
  // The limit is checked before the next piece is made, since a piece taken from an encoder must
  // also be sent. With 3 allowed, pieces 0 and 1 become ready as their successors are made, and
  // piece 2 is left in `cur` to be stamped.
  while (cur_len > 0 && produced < pieces) {
    const size_t next_len = produce(cur + 1);
    if (next_len == 0) break;
    ready[cur] = MutByteSpan(buffers[cur].data(), header + cur_len);
    ++cur;
    cur_len = next_len;
    ++produced;
    if (cur == kBatch) {
      send(kBatch);
      // The piece made last sits in the spare slot and is not sent yet, so it moves to slot 0 and
      // starts the next batch. With 65 pieces allowed, 64 leave here and the last goes alone
      // below.
      std::memcpy(buffers[0].data(), buffers[kBatch].data(), header + cur_len);
      cur = 0;
    }
  }
  uint32_t sequence = 0;
  if (cur_len > 0) {
    {
      std::lock_guard l(send_lock_);
      // The stub is recorded before the stamped piece leaves; an answer that arrived before its
      // stub would be ignored and the pass would later count as lost. One stub stands for the
      // whole pass.
      on_air_ += produced;
      sequence = next_estimate_sequence();
      stubs_.push_back({now, produced, sequence});
    }
    VESK_LOG_DEBUG(kTarget, "{} send estimate sequence:{} sent:{}", display_, sequence, produced);
    PieceData::reset_estimate(MutByteSpan(buffers[cur].data() + header, cur_len), sequence);
    ready[cur] = MutByteSpan(buffers[cur].data(), header + cur_len);
    send(cur + 1);
  }
  std::lock_guard l(send_lock_);
  // Also called for a pass that found nothing to send, with 0 bytes and sequence 0.
  cc_.impl().on_sent(now, sent_bytes, sequence);
}

ZarvyResult<void> UdpChannelTunnel::on_piece_data(const PieceDataView& piece) {
  VESK_LOG_TRACE(kTarget, "{} got piece data est_seq:{} chunk:{} desc:{} data:{}", display_,
                 piece.est_seq ? std::to_string(*piece.est_seq) : std::string("None"),
                 piece.chunk.to_string(), piece.desc.to_string(), piece.data.size());
  uint64_t received;
  {
    std::lock_guard l(recv_lock_);
    // Counts every piece, stamped or not, so that the answer to a stamped one reports the total
    // received so far.
    received = ++received_;
    if (!piece.est_seq || *piece.est_seq == 0) return {};
    newest_received_ = newer_sequence(newest_received_, *piece.est_seq);
  }
  VESK_LOG_DEBUG(kTarget, "{} will send resp estimate with {{sequence:{}}}", display_, *piece.est_seq);
  // Built and sent after recv_lock_ is released. A failed send is ignored: to the sender it looks
  // like a lost answer, which its rto or a later answer takes care of.
  auto bytes = ChannelEstimate{*piece.est_seq, received}.encode();
  (void)raw_->send_raw_data(MutByteSpan(bytes.data(), bytes.size()));
  return {};
}

ZarvyResult<void> UdpChannelTunnel::on_resp_estimate(const ChannelEstimate& estimate) {
  VESK_LOG_DEBUG(kTarget, "{} recv RespEstimate with sequence {}", display_, estimate.sequence);
  const uint64_t now = zarvy_now(clock_);
  std::unique_lock l(send_lock_);
  // Searched from the newest. A sequence that is not found was already answered, covered by a
  // later answer or timed out, and must not be counted twice.
  auto it = std::find_if(stubs_.rbegin(), stubs_.rend(),
                         [&](const Stub& s) { return s.sequence == estimate.sequence; });
  if (it == stubs_.rend()) return {};
  const size_t index = static_cast<size_t>(stubs_.rend() - it) - 1;
  // Copied, because the erase below removes the stub while its send time is still needed.
  const Stub answered = stubs_[index];
  const uint64_t rtt = now > answered.send_time ? now - answered.send_time : 0;
  cc_.on_estimate(std::chrono::microseconds(rtt), std::chrono::microseconds(rtt / 2), false);
  uint64_t acked = 0;
  // An answer also settles every earlier pass. With stubs of 10, 5 and 8 pieces and an answer to
  // the second, index is 1, acked is 15 and on_air_ falls from 23 to 8. on_ack gets index as well,
  // the number of earlier passes that had no answer of their own.
  for (size_t i = 0; i <= index; ++i) acked += stubs_[i].pieces;
  stubs_.erase(stubs_.begin(), stubs_.begin() + static_cast<ptrdiff_t>(index + 1));
  on_air_ = on_air_ > acked ? on_air_ - acked : 0;
  no_resp_count_ = 0;
  timeout_ticks_ = 0;
  cc_.impl().on_ack(kMss * on_air_, kMss * acked, static_cast<uint64_t>(index), answered.send_time, false);
  // send_window takes send_lock_ itself, so it has to be free by then.
  l.unlock();
  // Waiting for the next tick left the link idle for up to a timer interval after every answer.
  send_window(now);
  return {};
}

std::unique_ptr<TunnelDownloadState> UdpChannelTunnel::download_state() {
  return std::make_unique<UdpDownloadState>(config_, clock_);
}

// ---- TCP ------------------------------------------------------------------------------------

namespace {

// Over TCP every piece arrives once and in order: nothing is ever re-sent.
class WrapEncoder final : public ChunkEncoder {
 public:
  explicit WrapEncoder(std::unique_ptr<ChunkEncoder> inner) : inner_(std::move(inner)) {}
  std::unique_ptr<ChunkEncoder> clone_as_encoder() const override {
    return std::make_unique<WrapEncoder>(inner_->clone_as_encoder());
  }
  const ChunkId& chunk() const override { return inner_->chunk(); }
  const ChunkCodecDesc& desc() const override { return inner_->desc(); }
  ZarvyResult<size_t> next_piece(TempSeq session_id, MutByteSpan buf) override {
    return inner_->next_piece(session_id, buf);
  }
  // reset and merge stop here and never reach the inner encoder, so a downloader's report cannot
  // make it go back to pieces already queued.
  bool reset() override { return false; }
  bool merge(std::optional<uint32_t>, const std::vector<IndexRange>&) override { return false; }
  void set_on_ready(std::function<void()> ready) override { inner_->set_on_ready(std::move(ready)); }

 private:
  std::unique_ptr<ChunkEncoder> inner_;
};

// Never reports a deadline as passed, so over TCP a silence does not lead to a request for missing
// pieces.
class TcpDownloadState final : public TunnelDownloadState {
 public:
  bool on_time_escape(uint64_t) override { return false; }
  void on_piece_data() override {}
  void on_resp_interest() override {}
};

}  // namespace

TcpChannelTunnel::TcpChannelTunnel(DynamicTunnel raw, std::shared_ptr<DataPieceQueue> queue,
                                   const vesk_base::Clock& clock)
    : ChannelTunnel(std::move(raw), zarvy_now(clock)), queue_(std::move(queue)) {}

std::shared_ptr<TcpChannelTunnel> TcpChannelTunnel::create(DynamicTunnel raw, std::shared_ptr<DataPieceQueue> queue,
                                                            const vesk_base::Clock& clock) {
  auto t = std::make_shared<TcpChannelTunnel>(std::move(raw), std::move(queue), clock);
  std::weak_ptr<TcpChannelTunnel> weak = t;
  // Set here and not in the constructor, because a weak pointer to the tunnel exists only once a
  // shared one owns it. The tunnel holds the queue, so a strong pointer in the callback would keep
  // both alive.
  t->queue_->set_on_drain([weak] {
    if (auto self = weak.lock()) {
      auto r = self->fill();
      if (!r) VESK_LOG_DEBUG(kTarget, "{} fill on drain: {}", self->display_, r.error().to_string());
    }
  });
  return t;
}

// Nothing times out here; the tick is only one more chance to fill a queue that had room but no
// pieces.
ZarvyResult<void> TcpChannelTunnel::on_time_escape(uint64_t) { return fill(); }

void TcpChannelTunnel::on_upload_added() {
  auto r = fill();
  if (!r) VESK_LOG_DEBUG(kTarget, "{} fill on upload: {}", display_, r.error().to_string());
}

// Moves pieces from the uploads into the queue until one of them runs out. fill_lock_ makes
// callers from different threads wait, so their batches do not mix and the uploads are drawn from
// by one pass at a time.
ZarvyResult<void> TcpChannelTunnel::fill() {
  std::lock_guard l(fill_lock_);
  Uploaders::Pass uploads(uploaders_);
  for (;;) {
    // Only as many pieces are made as the queue has room for: a piece taken is sent once. The
    // tunnel's queue has them written straight into its ring, where a batch of their own cost
    // the sending side a copy of every byte.
    size_t made = 0;
    const auto make = [&](MutByteSpan record) {
      // A record is a 2-byte big-endian length followed by the piece, so the piece is written from
      // offset 2. The returned length leaves the prefix out: a piece of 1300 bytes is stored
      // behind 05 14 and returned as 1300. A 0 tells the queue that there is no piece.
      const size_t len = uploads.next_piece(record.subspan(2, kTcpPieceRecordLen - 2));
      if (len == 0) return size_t{0};
      put_be(record.data(), len, 2);
      ++made;
      return len;
    };
    VESK_TRY(size_t queued, queue_->fill_pieces(kFillBatch, make));
    if (queued < made) {
      VESK_LOG_WARN(kTarget, "{} queue took {} of {} pieces", display_, queued, made);
      return ZarvyError(ZarvyErrorCode::Pending, "full");
    }
    // A short batch means no room or no pieces, and a later drain, ready piece, new upload or tick
    // calls again. A full batch of 32 may have left more of both, so the loop goes on.
    if (made < kFillBatch) return {};
  }
}

std::unique_ptr<ChunkEncoder> TcpChannelTunnel::upload_state(std::unique_ptr<ChunkEncoder> encoder) {
  // The session gets a wrapped clone; the encoder passed in is destroyed on return, so the ready
  // callback has to be set on the wrapper, which forwards it to the clone.
  auto wrapped = std::make_unique<WrapEncoder>(encoder->clone_as_encoder());
  // A chunk still loading would otherwise leave the connection idle until the next tick each
  // time the pieces caught up with the load.
  std::weak_ptr<TcpChannelTunnel> weak = weak_from_this();
  wrapped->set_on_ready([weak] {
    if (auto self = weak.lock()) {
      auto r = self->fill();
      if (!r) VESK_LOG_DEBUG(kTarget, "{} fill on piece ready: {}", self->display_, r.error().to_string());
    }
  });
  return wrapped;
}

std::unique_ptr<TunnelDownloadState> TcpChannelTunnel::download_state() {
  return std::make_unique<TcpDownloadState>();
}

// ---- UDP download time-outs -----------------------------------------------------------------

UdpDownloadState::UdpDownloadState(const NdnChannelConfig& config, const vesk_base::Clock& clock)
    : block_us_(micros_of(config.block_interval)), min_rto_us_(micros_of(config.cc.min_rto)), clock_(clock) {}

// An answer to an Interest moves the deadline. After a piece or at the start it allows a full
// block interval; after another answer it allows the gap between the two: answers at 1000 and 1300
// give a deadline of 1600. A time not later than the last event changes nothing.
void UdpDownloadState::on_resp_interest_at(uint64_t now) {
  std::lock_guard l(lock_);
  if (last_ == Event::None) {
    last_ = Event::Interest;
    last_at_ = now;
    deadline_ = now + block_us_;
    return;
  }
  if (now <= last_at_) return;
  const bool was_interest = last_ == Event::Interest;
  const uint64_t gap = now - last_at_;
  last_ = Event::Interest;
  last_at_ = now;
  deadline_ = now + (was_interest ? gap : block_us_);
}

void UdpDownloadState::on_piece_data_at(uint64_t now) {
  std::lock_guard l(lock_);
  // The first piece, or the first after an Interest answer, has no earlier piece to measure a gap
  // from, so it gets the whole block interval.
  if (last_ == Event::None || (last_ == Event::Interest && now > last_at_)) {
    last_ = Event::Piece;
    last_at_ = now;
    deadline_ = now + block_us_;
    return;
  }
  if (last_ == Event::Piece && now > last_at_) {
    // The allowed silence follows the gap between pieces, at least min_rto and at most the block
    // interval, which wins if the two conflict. With 200 ms and 1 s, a gap of 5 ms allows 200 ms
    // and a gap of 3 s allows 1 s. Pieces with the same time leave the deadline alone.
    deadline_ = now + std::min(std::max(now - last_at_, min_rto_us_), block_us_);
    last_at_ = now;
  }
}

// True means that a report is due. Before the first event there is no deadline and the answer is
// false; a tick exactly on the deadline is still too early. The next deadline is counted from the
// old one, not from `now`, so after a long pause several ticks in a row can return true.
bool UdpDownloadState::on_time_escape(uint64_t now) {
  std::lock_guard l(lock_);
  if (!deadline_ || !(*deadline_ < now)) return false;
  const uint64_t d = *deadline_;
  // Each report waits twice as long as the last, but never longer than the block interval: a
  // source that has sent its pass hears of the downloader only through these reports, and
  // gives it up after its linger time of silence (a few seconds), though it could still fill
  // the holes. Lost reports cost a block interval each, not ever longer waits.
  deadline_ = d + std::min(2 * (d > last_at_ ? d - last_at_ : 0), block_us_);
  return true;
}

}  // namespace vesk_wuq::ndn
