/*
 * Joins a writer, a reader and a pacer into one stream. Incoming packages, application calls and
 * timer ticks gather outgoing packages in a local batch, which is then addressed to the remote,
 * given the current acknowledgement and run through the pacer. What may leave now goes straight to
 * the sender; the rest waits in a queue that the timer drains. Where both locks are needed,
 * pacer_mu_ is taken before pace_mu_, and that order must be kept to avoid a deadlock.
 */
#include "vesk_wuq/stream/package/stream.h"

#include <algorithm>
#include <array>

#include "vesk_base/base/log.h"
#include "vesk_base/base/time.h"

namespace vesk_wuq {

namespace {
constexpr const char* kTarget = "vesk_wuq::stream::package::stream";
using protocol::SessionData;

// Acknowledgements that carry news the remote is waiting on leave past the pacer.
bool bypasses_pacer(const SessionData& p) {
  if (!(p.flags & SessionData::kAck)) return false;
  // A plain acknowledgement that carries only a position is paced like data, and so is a data
  // package with Fin but without the acknowledgement flag.
  return p.syn_info.has_value() ||
         (p.flags & (SessionData::kAckPackageId | SessionData::kFin | SessionData::kFinAck |
                     SessionData::kReset)) != 0;
}

// Hands the packages to the sender as passes of up to 64; `each` sees every result in order.
template <class F>
void send_pass(SessionDataSender& sender, std::span<const SessionData> packages, F&& each) {
  // 130 packages go as passes of 64, 64 and 2. The result slots are reused, so `each` must take
  // what it needs before the next pass overwrites them.
  constexpr size_t kPass = 64;
  auto results = pass_results<kPass>();
  for (size_t done = 0; done < packages.size(); done += kPass) {
    const size_t n = std::min(kPass, packages.size() - done);
    sender.send_session_datas(packages.subspan(done, n), std::span(results).first(n));
    for (size_t k = 0; k < n; ++k) each(results[k]);
  }
}
}  // namespace

// display_ is formatted from name_ and then handed to writer_ and reader_, so the members must be
// declared in that order in the class.
PackageStream::PackageStream(const StreamConfig& config, std::string container_name,
                             IncreaseId local_id, IncreaseId remote_id, SessionDataSender& sender,
                             const vesk_base::Clock& clock, uint32_t first_package_id, bool pacing)
    : name_(std::move(container_name)),
      display_(fmt::format("PackageStream{{stream:{}, remote_id:{}}}", name_, remote_id.value)),
      clock_(clock),
      writer_(config, display_, clock, first_package_id),
      pacer_(clock.now(), 10 * kStreamBlockSize, kStreamBlockSize, pacing),
      reader_(config, display_, clock),
      sender_(sender),
      local_id_(local_id),
      remote_id_(remote_id) {}

// Time used for the writer's and reader's ticks. The pacer runs on clock_.now() instead, so the
// two kinds of time must not be mixed.
uint64_t PackageStream::now_micros() const {
  return vesk_base::system_time_to_zarvy_time(clock_.system_now());
}

ZarvyResult<OnPackageResult> PackageStream::on_package(const SessionData& package) {
  Batch batch;
  OnPackageResult result = OnPackageResult::Handled;
  if (package.syn_info && (package.flags & SessionData::kAck)) {
    // The remote repeats its handshake answer: it has not heard from this side yet. One
    // empty package tells it the stream is established.
    batch.emplace_back();
  } else {
    VESK_LOG_TRACE(kTarget, "{} on session data {}", display_, package.to_string());
    // A reset concerns both halves, so it goes to the reader as well. Other packages reach the
    // reader only when the writer does not report them as handled.
    bool to_reader = true;
    if (package.flags & SessionData::kReset) {
      writer_.reset();
    } else if (writer_.on_package(package, batch) == OnPackageResult::Handled) {
      to_reader = false;
    }
    if (to_reader) result = reader_.on_package(package, batch);
  }
  {
    // The package may have changed the writer's rate, so the pacer is updated before this batch is
    // sent. The scope ends first because send_packages takes the same lock.
    std::lock_guard lock(pacer_mu_);
    const uint64_t rate = writer_.rate();
    if (rate != pacer_.rate()) pacer_.set_rate(rate);
  }
  send_packages(batch);
  wake_timer();
  return result;
}

void PackageStream::wake_timer() {
  if (TickWaker* w = tick_waker_.load()) w->wake();
}

bool PackageStream::idle() const {
  // Packages held back leave only through the timer, so the stream is not idle while some are
  // queued.
  if (pace_queue_size() > 0) return false;
  const bool writer_idle = writer_.idle();
  const bool reader_idle = reader_.idle();
  // Both halves closed: the next step has the shutdown to report.
  if (writer_idle && reader_idle && writer_.is_closed() && reader_.is_closed()) return false;
  return writer_idle && reader_idle;
}

// Sends the batch and leaves it empty. It must be called without pacer_mu_ or pace_mu_ held, as it
// takes both.
void PackageStream::send_packages(Batch& batch) {
  if (batch.empty()) return;
  VESK_LOG_TRACE(kTarget, "{} send {} session data packages", display_, batch.size());
  bool asked = false;
  std::pair<uint64_t, bool> ack{0, false};
  for (SessionData& p : batch) {
    p.session_id = remote_id_;
    if (!(p.flags & SessionData::kAck)) continue;
    // The reader is asked once, and only if the batch holds an acknowledgement; the others in the
    // batch repeat the same position and fin state.
    if (!asked) {
      ack = reader_.touch_ack();
      asked = true;
      VESK_LOG_TRACE(kTarget, "{} touch ack {} fin {}", display_, ack.first, ack.second);
    }
    p.ack_stream_pos = ack.first;
    if (ack.second) p.flags |= SessionData::kFinAck;
  }
  uint64_t sent = 0;
  uint64_t mark = 0;
  bool held = false;
  {
    // Held until the sender returns, so that two threads sending batches cannot mix their pacing
    // decisions and their passes.
    std::lock_guard lock(pacer_mu_);
    const auto now = clock_.now();
    // What leaves now moves to the front, in order, and goes as one pass.
    size_t leave = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
      SessionData& p = batch[i];
      if (!bypasses_pacer(p)) {
        // A returned time means the package must wait until then; no value means it may leave now.
        if (auto at = pacer_.send(p.payload.size(), now)) {
          std::lock_guard qlock(pace_mu_);
          // Counted as sent when it leaves: until then its block must not time out.
          if (p.flags & SendQueue::kDataFlag) writer_.on_held(p.stream_pos);
          pace_queue_.push_back({*at, std::move(p)});
          ++held_back_;
          held = true;
          continue;
        }
        mark = p.send_time;
      }
      // If the second of three packages is held back, the third moves to index 1 and `leave` ends
      // at 2. The index check avoids moving a package onto itself.
      if (leave != i) batch[leave] = std::move(p);
      ++leave;
    }
    send_pass(sender_, std::span<const SessionData>(batch.data(), leave), [&](const ZarvyResult<size_t>& r) {
      if (r.has_value()) {
        sent += *r;
      } else {
        VESK_LOG_ERROR(kTarget, "stream send_package err={}", r.error().to_string());
      }
    });
  }
  batch.clear();
  // Reported after the locks are released, and only if the sender accepted some bytes. `mark` is
  // the send time of the last paced package that left at once; those that bypass the pacer do not
  // set it.
  if (sent > 0) writer_.on_sent(sent, mark);
  // Held-back packages leave from the timer.
  if (held) wake_timer();
}

void PackageStream::drain_delay() {
  const auto now = clock_.now();
  uint64_t sent = 0;
  uint64_t mark = 0;
  {
    std::lock_guard lock(pace_mu_);
    // Stops at the first package whose time has not come, so those behind it wait too and the
    // order is kept.
    while (!pace_queue_.empty() && pace_queue_.front().at <= now) {
      SessionData& p = pace_queue_.front().package;
      if (p.flags & SendQueue::kDataFlag) writer_.on_left(p);
      mark = p.send_time;
      sent += p.payload.size();
      // The move comes last because the steps above still read the package. leaving_ is a member
      // shared between calls, so it is filled, sent and cleared under pace_mu_.
      leaving_.push_back(std::move(p));
      pace_queue_.pop_front();
    }
    send_pass(sender_, leaving_, [&](const ZarvyResult<size_t>& r) {
      if (r.has_value()) {
        VESK_LOG_TRACE(kTarget, "package_delay send_package {}", *r);
      } else {
        VESK_LOG_ERROR(kTarget, "stream send_package err={}", r.error().to_string());
      }
    });
    leaving_.clear();
  }
  if (sent > 0) writer_.on_sent(sent, mark);
}

// A running total: draining the queue does not lower it, unlike pace_queue_size().
uint64_t PackageStream::held_back() const {
  std::lock_guard lock(pace_mu_);
  return held_back_;
}

size_t PackageStream::pace_queue_size() const {
  std::lock_guard lock(pace_mu_);
  return pace_queue_.size();
}

PackageStream::Tick PackageStream::on_timer() {
  Batch batch;
  const uint64_t now = now_micros();
  const auto w = writer_.on_time_escape(now, batch);
  // A broken writer takes the reader down with it, so that a waiting read fails instead of
  // hanging. The batch is not sent in this case.
  if (w.kind == WriteProvider::Escape::Break) {
    reader_.break_with_error();
    return Tick::Break;
  }
  const auto r = reader_.on_time_escape(now, batch);
  // One live half is enough to go on: Shutdown is reported only when the writer is no longer
  // running and the reader returns an error.
  if (w.kind == WriteProvider::Escape::Running || r.has_value()) {
    send_packages(batch);
    // Runs after send_packages, so a package queued just now can still leave on this tick if its
    // time has come.
    drain_delay();
    return Tick::Running;
  }
  return Tick::Shutdown;
}

Poll<size_t> PackageStream::write(ByteSpan bytes, Waker waker) {
  Batch batch;
  auto r = writer_.write(bytes, std::move(waker), batch);
  // Packages the writer produced go out at once instead of waiting for the next tick.
  send_packages(batch);
  wake_timer();
  return r;
}

Poll<size_t> PackageStream::read(MutByteSpan buf, Waker waker) {
  auto r = reader_.read(buf, std::move(waker));
  // A read sends nothing itself; waking the timer lets the next tick deal with the reader's
  // changed state.
  wake_timer();
  return r;
}

Poll<void> PackageStream::flush(Waker waker) { return writer_.flush(std::move(waker)); }

Poll<void> PackageStream::close(std::optional<Waker> waker) {
  Batch batch;
  auto r = writer_.close(std::move(waker), batch);
  send_packages(batch);
  wake_timer();
  return r;
}

void PackageStream::shutdown(ShutdownHow how) {
  // Without a waker nobody is told when the close completes, so the result is dropped.
  // ShutdownHow::Read skips the writer and ShutdownHow::Write skips the reader; other values close
  // both.
  if (how != ShutdownHow::Read) (void)close(std::nullopt);
  if (how != ShutdownHow::Write) reader_.close();
  wake_timer();
}

}  // namespace vesk_wuq
