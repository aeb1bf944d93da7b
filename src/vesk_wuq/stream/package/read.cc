/*
 * Holds one stream's receive side as either an open state, with a queue and parked waiters, or a
 * closed one, with a final result and end position, both guarded by mu_. on_package fills the
 * queue and read empties it. A read short of bytes parks its waker; on_package or the tick,
 * on_time_escape, takes it out once the read may go on, and the reader then calls read again for
 * the bytes. Acknowledgements go into the caller's batch, while touch_ack supplies their position
 * and settles the one owed. close_locked makes the only move from open to closed, and nothing
 * reopens the stream.
 */
#include "vesk_wuq/stream/package/read.h"

#include "vesk_base/base/log.h"
#include "vesk_base/base/time.h"
#include "vesk_wuq/stream/package/write.h"

namespace vesk_wuq {

namespace {
constexpr const char* kTarget = "vesk_wuq::stream::package::read";
using protocol::SessionData;

// Must run without mu_ held: a waker may call straight back into read, which locks the same
// non-recursive mutex.
void wake_all(std::vector<Waker>& wakers) {
  for (auto& w : wakers) {
    if (w) w();
  }
}
}  // namespace

// `who` is kept as a view, so its text must outlive this object.
ReadProvider::ReadProvider(const StreamConfig& config, std::string_view who,
                           const vesk_base::Clock& clock)
    : who_(who),
      clock_(clock),
      drain_threshold_(drain_threshold(config.recv_buffer, config.drain)),
      recv_timeout_(config.recv_timeout),
      nagle_(config.nagle),
      state_(std::in_place_type<Impl>, who, config.recv_buffer,
             vesk_base::system_time_to_zarvy_time(clock.system_now())) {}

uint64_t ReadProvider::now_micros() const {
  return vesk_base::system_time_to_zarvy_time(clock_.system_now());
}

// Leaves pending_ack set. Until touch_ack clears it, each tick past the delay appends another
// acknowledgement.
void ReadProvider::append_ack(Batch& batch, uint64_t now) {
  SessionData ack;
  ack.flags = SessionData::kAck;
  ack.send_time = now;
  batch.push_back(std::move(ack));
}

// Needs mu_ held and the open state. Bytes still queued are dropped with the Impl, and both
// waiters are woken so that their next call finds `result`.
void ReadProvider::close_locked(ZarvyResult<size_t> result, std::vector<Waker>& wakers) {
  Impl& impl = std::get<Impl>(state_);
  if (impl.read_waiter) wakers.push_back(std::move(impl.read_waiter->waker));
  if (impl.readiness_waiter) wakers.push_back(std::move(*impl.readiness_waiter));
  // Read before the emplace, which destroys the Impl. Callers must not use their own Impl
  // reference after this call either.
  const uint64_t end = impl.queue.stream_end();
  state_.emplace<Closed>(Closed{std::move(result), end});
}

OnPackageResult ReadProvider::on_package(const SessionData& package, Batch& batch) {
  std::vector<Waker> wakers;
  {
    std::lock_guard lock(mu_);
    const uint64_t len = package.payload.size();
    const bool fin = (package.flags & SessionData::kFin) != 0;
    if (auto* closed = std::get_if<Closed>(&state_)) {
      // The first test keeps the unsigned subtraction from wrapping. With final_pos 1000, a
      // package at 900 with 100 bytes ends exactly there and is acknowledged again; with 101 bytes
      // it holds data nobody will read and gets a reset.
      if (package.stream_pos > closed->final_pos || len > closed->final_pos - package.stream_pos) {
        VESK_LOG_DEBUG(kTarget, "{} will ack reset for read closed", who_);
        SessionData reset;
        reset.flags = SessionData::kReset;
        reset.send_time = now_micros();
        batch.push_back(std::move(reset));
      } else if (batch.empty() || !(batch.back().flags & SessionData::kAck)) {
        VESK_LOG_TRACE(kTarget, "{} will ack for fin or nagle income", who_);
        append_ack(batch, now_micros());
      }
      return OnPackageResult::Handled;
    }
    Impl& impl = std::get<Impl>(state_);
    // An older pending time is kept, so the delay counts from the first unacknowledged package and
    // a steady flow cannot keep pushing it back.
    if ((len > 0 || fin) && !impl.pending_ack) {
      VESK_LOG_TRACE(kTarget, "{} no ack on recv data for waiting nagle", who_);
      impl.pending_ack = now_micros();
    }
    // Past the remote's end nothing more is queued, but the line above has already noted that an
    // acknowledgement is owed for the repeat.
    if (impl.remote_end) return OnPackageResult::Handled;
    const uint64_t now = now_micros();
    const RecvQueue::PushResult pushed = impl.queue.push(package);
    if (pushed.corrupt) {
      // Data beyond the remote's own end: no correct remote sends it, and no order of the
      // bytes can be trusted any more.
      VESK_LOG_WARN(kTarget, "{} reset for data beyond the remote's fin", who_);
      SessionData reset;
      reset.flags = SessionData::kReset;
      reset.send_time = now;
      batch.push_back(std::move(reset));
      close_locked(ZarvyError(ZarvyErrorCode::ConnectionReset, "stream reset"), wakers);
    } else {
      if (pushed.fin) impl.remote_end = now;
      if (pushed.fin || (pushed.new_bytes > 0 && len < kStreamBlockSize)) {
        // One acknowledgement at the back of the batch is enough, so a second is not added behind
        // it.
        if (batch.empty() || !(batch.back().flags & SessionData::kAck)) {
          VESK_LOG_TRACE(kTarget, "{} will ack for fin or nagle income", who_);
          append_ack(batch, now);
        }
      }
      // No waker has been collected yet at this point, so returning past wake_all loses none.
      if (pushed.new_bytes == 0 && !pushed.fin) return OnPackageResult::Handled;
      if (impl.readiness_waiter) {
        wakers.push_back(std::move(*impl.readiness_waiter));
        impl.readiness_waiter.reset();
      }
      if (impl.read_waiter) {
        const ReadStub& w = *impl.read_waiter;
        bool wake = false;
        if (impl.remote_end) {
          wake = true;
        } else if (w.length <= impl.queue.buffered()) {
          VESK_LOG_DEBUG(kTarget, "{} wake read at {} {} bytes for enough buffer", who_, w.start, w.length);
          // The system clock may step back; without the first test the unsigned difference would
          // wrap to a huge wait and wake the read early.
          wake = true;
        } else if (now >= w.start && std::chrono::microseconds(now - w.start) > recv_timeout_) {
          VESK_LOG_DEBUG(kTarget, "{} wake read at {} {} bytes for timeout", who_, w.start, w.length);
          // Lets the repeated read return fewer bytes than it asked for. The other wake reasons
          // need no flag, since read tests those conditions itself.
          impl.timed_out = true;
          wake = true;
        } else if (impl.queue.buffered() > drain_threshold_) {
          VESK_LOG_DEBUG(kTarget, "{} wake read at {} {} bytes for drain", who_, w.start, w.length);
          wake = true;
        }
        if (wake) {
          wakers.push_back(std::move(impl.read_waiter->waker));
          impl.read_waiter.reset();
        }
      }
    }
  }
  wake_all(wakers);
  return OnPackageResult::Handled;
}

// Once closed, the second value is true for every cause, a local close or an error included.
std::pair<uint64_t, bool> ReadProvider::touch_ack() {
  std::lock_guard lock(mu_);
  if (auto* closed = std::get_if<Closed>(&state_)) return {closed->final_pos, true};
  Impl& impl = std::get<Impl>(state_);
  impl.pending_ack.reset();
  return {impl.queue.stream_end(), impl.remote_end.has_value()};
}

// Does not measure the time itself: the caller vouches that the time-out has passed. `start` tells
// reads apart, so a timer set for a read parked at 5000 does nothing once another, parked at 9000,
// has taken its place.
std::optional<Waker> ReadProvider::check_timeout_locked(Impl& impl, uint64_t start) {
  VESK_LOG_TRACE(kTarget, "{} checking timeout of read at {}", who_, start);
  if (impl.timed_out) {
    VESK_LOG_TRACE(kTarget, "{} checking timeout of read at {} has another timeout", who_, start);
    return std::nullopt;
  }
  if (impl.remote_end) {
    VESK_LOG_TRACE(kTarget, "{} checking timeout of read at {} remote closed", who_, start);
    return std::nullopt;
  }
  if (!impl.read_waiter) {
    VESK_LOG_TRACE(kTarget, "{} checking timeout of read at {} waiter has removed", who_, start);
    return std::nullopt;
  }
  // Waking here would let read return 0, which readers take for the remote's end.
  if (impl.queue.buffered() == 0) {
    VESK_LOG_TRACE(kTarget, "{} checking timeout of read at {} no data", who_, start);
    return std::nullopt;
  }
  if (impl.read_waiter->start != start) {
    VESK_LOG_TRACE(kTarget, "{} checking timeout of read at {} waiter has changed", who_, start);
    return std::nullopt;
  }
  VESK_LOG_DEBUG(kTarget, "{} wake read at {} {} bytes for timeout", who_, start, impl.read_waiter->length);
  impl.timed_out = true;
  Waker w = std::move(impl.read_waiter->waker);
  impl.read_waiter.reset();
  return w;
}

std::optional<Waker> ReadProvider::check_timeout(uint64_t start) {
  std::lock_guard lock(mu_);
  if (auto* impl = std::get_if<Impl>(&state_)) return check_timeout_locked(*impl, start);
  return std::nullopt;
}

ZarvyResult<void> ReadProvider::on_time_escape(uint64_t now, Batch& batch) {
  std::vector<Waker> wakers;
  {
    std::lock_guard lock(mu_);
    if (std::holds_alternative<Closed>(state_)) {
      return ZarvyError(ZarvyErrorCode::ErrorState, "read closed");
    }
    Impl& impl = std::get<Impl>(state_);
    // Strictly later than the delay: with a pending time of 1000 and a delay of 200 microseconds,
    // a tick at 1200 adds nothing and one at 1201 acknowledges.
    if (impl.pending_ack && *impl.pending_ack < now &&
        std::chrono::microseconds(now - *impl.pending_ack) > nagle_) {
      VESK_LOG_TRACE(kTarget, "{} will ack for nagle timeout", who_);
      append_ack(batch, now);
    }
    if (impl.read_waiter && now >= impl.read_waiter->start &&
        std::chrono::microseconds(now - impl.read_waiter->start) > recv_timeout_) {
      if (auto w = check_timeout_locked(impl, impl.read_waiter->start)) wakers.push_back(std::move(*w));
    }
    // Ends the stream even if nobody reads again, and wakes a readable() caller parked after the
    // last byte. It stays last because it destroys `impl`.
    if (impl.remote_end && impl.queue.buffered() == 0) close_locked(size_t{0}, wakers);
  }
  wake_all(wakers);
  return {};
}

Poll<size_t> ReadProvider::read(MutByteSpan buf, Waker waker) {
  std::vector<Waker> wakers;
  Poll<size_t> out;
  {
    std::lock_guard lock(mu_);
    if (auto* closed = std::get_if<Closed>(&state_)) return closed->result;
    Impl& impl = std::get<Impl>(state_);
    if (impl.read_waiter) {
      VESK_LOG_ERROR(kTarget, "{} pending read for former pending read", who_);
      return ZarvyResult<size_t>(ZarvyError(ZarvyErrorCode::ErrorState, "another read is pending"));
    }
    const uint64_t len = buf.size();
    const uint64_t buffered = impl.queue.buffered();
    // An empty buffer never waits, as no count is below 0.
    if (buffered < len) {
      if (buffered > drain_threshold_) {
        VESK_LOG_DEBUG(kTarget, "{} read {} bytes ready for buffer greater than drain", who_, len);
      } else if (impl.remote_end) {
        VESK_LOG_DEBUG(kTarget, "{} read {} bytes ready for remote closed", who_, len);
      } else if (impl.timed_out) {
        VESK_LOG_DEBUG(kTarget, "{} read {} bytes ready for timeout", who_, len);
      } else {
        const uint64_t now = now_micros();
        impl.read_waiter = ReadStub{std::move(waker), len, now};
        VESK_LOG_DEBUG(kTarget, "{} pending read at {} for no enough buffer {}", who_, now, buffered);
        return std::nullopt;
      }
    } else {
      VESK_LOG_DEBUG(kTarget, "{} read {} bytes ready for buffer enough", who_, len);
    }
    // The flag is good for one short read. With 300 bytes buffered, a read of 1000 below the drain
    // threshold parks; the time-out sets the flag, the repeated read returns 300, and the next one
    // may wait again.
    impl.timed_out = false;
    const size_t n = impl.queue.read(buf);
    VESK_LOG_DEBUG(kTarget, "{} poll read return {} bytes", who_, n);
    // The read that takes the last bytes still returns their count; only a following read, or the
    // tick, closes with 0.
    if (n == 0 && impl.remote_end && impl.queue.buffered() == 0) {
      VESK_LOG_DEBUG(kTarget, "{} close recv queue for remote closed and no pending read", who_);
      close_locked(size_t{0}, wakers);
    }
    out = ZarvyResult<size_t>(n);
  }
  wake_all(wakers);
  return out;
}

// Reports buffered bytes even while a read is parked, and fails only when the queue is empty as
// well. A single waker is kept, so a later call replaces the earlier one.
Poll<size_t> ReadProvider::readable(Waker waker) {
  std::lock_guard lock(mu_);
  if (auto* closed = std::get_if<Closed>(&state_)) return closed->result;
  Impl& impl = std::get<Impl>(state_);
  if (impl.queue.buffered() > 0) return ZarvyResult<size_t>(static_cast<size_t>(impl.queue.buffered()));
  if (impl.read_waiter) {
    return ZarvyResult<size_t>(ZarvyError(ZarvyErrorCode::ErrorState, "a read is pending"));
  }
  impl.readiness_waiter = std::move(waker);
  return std::nullopt;
}

// Later reads return 0, just as after the remote's end. An earlier result, such as an error, is
// kept.
void ReadProvider::close() {
  std::vector<Waker> wakers;
  {
    std::lock_guard lock(mu_);
    if (std::holds_alternative<Closed>(state_)) return;
    close_locked(size_t{0}, wakers);
  }
  wake_all(wakers);
}

// Does nothing once closed, so a reader that was due a 0 does not get an error instead.
void ReadProvider::break_with_error() {
  std::vector<Waker> wakers;
  {
    std::lock_guard lock(mu_);
    if (std::holds_alternative<Closed>(state_)) return;
    close_locked(ZarvyError(ZarvyErrorCode::BrokenPipe, "stream broken"), wakers);
  }
  wake_all(wakers);
}

bool ReadProvider::idle() const {
  std::lock_guard lock(mu_);
  const Impl* impl = std::get_if<Impl>(&state_);
  if (!impl) return true;
  // A waiting read with nothing buffered times out only with bytes, and they come in a package.
  return !impl->pending_ack && !impl->remote_end && !(impl->read_waiter && impl->queue.buffered() > 0);
}

bool ReadProvider::is_closed() const {
  std::lock_guard lock(mu_);
  return std::holds_alternative<Closed>(state_);
}

uint64_t ReadProvider::stream_end() const {
  std::lock_guard lock(mu_);
  if (auto* closed = std::get_if<Closed>(&state_)) return closed->final_pos;
  return std::get<Impl>(state_).queue.stream_end();
}

}  // namespace vesk_wuq
