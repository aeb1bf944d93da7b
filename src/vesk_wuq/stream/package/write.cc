#include "vesk_wuq/stream/package/write.h"

#include <algorithm>

#include "vesk_base/base/log.h"
#include "vesk_base/base/time.h"
#include "vesk_wuq/cc/saturating.h"

namespace vesk_wuq {

namespace {
constexpr const char* kTarget = "vesk_wuq::stream::package::write";

ZarvyError write_closed() { return ZarvyError(ZarvyErrorCode::BrokenPipe, "write closed"); }
}  // namespace

uint64_t drain_threshold(uint64_t buffer, float drain) {
  return saturating_cast<uint64_t>(static_cast<float>(buffer) * drain);
}

WriteProvider::Impl::Impl(const StreamConfig& config, std::string_view who, uint64_t now)
    : queue(who, config.send_buffer, config.nagle),
      activity_time(now),
      cc(kStreamBlockSize, config.package.cc, now) {}

WriteProvider::WriteProvider(const StreamConfig& config, std::string_view who, const vesk_base::Clock& clock,
                             uint32_t first_package_id)
    : who_(who),
      clock_(clock),
      wake_threshold_(drain_threshold(config.send_buffer, config.drain)),
      break_timeout_(config.package.break_timeout),
      max_rto_(std::max(CcDuration(1), std::chrono::duration_cast<CcDuration>(break_timeout_))),
      remote_ack_delay_(std::chrono::duration_cast<CcDuration>(config.package.timer_interval + config.nagle)),
      package_id_(first_package_id) {
  impl_.emplace(config, who, now_micros());
}

uint64_t WriteProvider::now_micros() const {
  return vesk_base::system_time_to_zarvy_time(clock_.system_now());
}

void WriteProvider::wake(std::vector<Waker>& wakers) {
  for (auto& w : wakers) {
    if (w) w();
  }
}

void WriteProvider::take_all(Impl& impl, std::vector<Waker>& out) {
  if (impl.write_waiter) out.push_back(std::move(*impl.write_waiter));
  impl.write_waiter.reset();
  for (auto& w : impl.close_waiters) out.push_back(std::move(w));
  for (auto& w : impl.flush_waiters) out.push_back(std::move(w));
  impl.close_waiters.clear();
  impl.flush_waiters.clear();
}

void WriteProvider::check_wnd(Impl& impl, uint64_t now, CcDuration rto, Batch& batch, bool trace) {
  const size_t first = batch.size();
  impl.queue.check_wnd(now, rto, impl.cc.impl().cwnd(), batch, trace);
  // At most one probe per smoothed RTT, chosen among packages that go out anyway.
  protocol::SessionData* probe = nullptr;
  if (impl.stubs.empty()) {
    if (batch.size() > first) probe = &batch[first];
  } else {
    const EstimateStub& last = impl.stubs.back();
    for (size_t i = first; i < batch.size(); ++i) {
      auto& p = batch[i];
      const uint64_t end = p.stream_pos + p.payload.size();
      if (end >= last.end && p.send_time >= last.send_time &&
          std::chrono::microseconds(p.send_time - last.send_time) > impl.cc.srtt()) {
        probe = &p;
        break;
      }
    }
  }
  if (probe) {
    const uint32_t id = package_id_.fetch_add(1, std::memory_order_relaxed) + 1;
    probe->flags |= protocol::SessionData::kPackageId;
    probe->id_part = protocol::SessionDataPackageIdPart{IncreaseId(id), 0};
    VESK_LOG_TRACE(kTarget, "{} will send estimate package {}", who_, probe->to_string());
    impl.stubs.push_back({probe->send_time, probe->stream_pos + probe->payload.size(), id});
  }
  impl.app_limited = batch.size() == first;
}

Poll<size_t> WriteProvider::write(ByteSpan bytes, Waker waker, Batch& batch) {
  uint64_t accepted = 0;
  {
    std::lock_guard lock(mu_);
    if (!impl_ || impl_->closing) return ZarvyResult<size_t>(write_closed());
    if (bytes.empty()) return ZarvyResult<size_t>(size_t{0});
    if (impl_->write_waiter) {
      VESK_LOG_ERROR(kTarget, "{} pending write for former pending write", who_);
      return ZarvyResult<size_t>(
          ZarvyError(ZarvyErrorCode::ErrorState, "another write is pending"));
    }
    const uint64_t queued_before = impl_->queue.queued();
    const uint64_t now = now_micros();
    accepted = impl_->queue.alloc_blocks(bytes, now);
    if (accepted > 0) {
      if (queued_before != 0) impl_->activity_time = now;
      check_wnd(*impl_, now, impl_->cc.rto(), batch, false);
    } else {
      impl_->write_waiter = std::move(waker);
    }
  }
  if (accepted > 0) {
    VESK_LOG_DEBUG(kTarget, "{} write {} bytes {} writen", who_, bytes.size(), accepted);
    return ZarvyResult<size_t>(static_cast<size_t>(accepted));
  }
  VESK_LOG_DEBUG(kTarget, "{} write {} bytes pending", who_, bytes.size());
  return std::nullopt;
}

Poll<void> WriteProvider::flush(Waker waker) {
  std::lock_guard lock(mu_);
  if (!impl_ || impl_->closing) return ZarvyResult<void>(write_closed());
  if (impl_->queue.queued() > 0) {
    impl_->flush_waiters.push_back(std::move(waker));
    return std::nullopt;
  }
  return ZarvyResult<void>();
}

Poll<void> WriteProvider::close(std::optional<Waker> waker, Batch& batch) {
  std::lock_guard lock(mu_);
  if (!impl_) return ZarvyResult<void>();
  impl_->queue.close();
  impl_->closing = true;
  if (waker) impl_->close_waiters.push_back(std::move(*waker));
  const uint64_t now = now_micros();
  check_wnd(*impl_, now, impl_->cc.rto(), batch, false);
  return std::nullopt;
}

void WriteProvider::reset() {
  std::vector<Waker> wakers;
  {
    std::lock_guard lock(mu_);
    if (!impl_) return;
    VESK_LOG_INFO(kTarget, "{} reset write", who_);
    take_all(*impl_, wakers);
    impl_.reset();
  }
  wake(wakers);
}

void WriteProvider::on_sent(uint64_t bytes, uint64_t mark) {
  std::lock_guard lock(mu_);
  if (impl_) impl_->cc.impl().on_sent(now_micros(), bytes, mark);
}

void WriteProvider::on_held(uint64_t pos) {
  std::lock_guard lock(mu_);
  if (impl_) impl_->queue.hold(pos);
}

void WriteProvider::on_left(protocol::SessionData& package) {
  const uint64_t now = now_micros();
  std::lock_guard lock(mu_);
  package.send_time = now;
  if (!impl_ || !impl_->queue.leave(package.stream_pos, now)) return;
  if ((package.flags & protocol::SessionData::kPackageId) && package.id_part) {
    // The probe's RTT is the network's, not the time it waited in the pacer.
    for (auto& stub : impl_->stubs) {
      if (stub.package_id == package.id_part->package_id.value) stub.send_time = now;
    }
  }
}

uint64_t WriteProvider::rate() const {
  std::lock_guard lock(mu_);
  return impl_ ? impl_->cc.impl().rate() : 0;
}

bool WriteProvider::idle() const {
  std::lock_guard lock(mu_);
  return !impl_ || (impl_->queue.blocks().empty() && !impl_->queue.nagle_length());
}

bool WriteProvider::is_closed() const {
  std::lock_guard lock(mu_);
  return !impl_;
}

uint64_t WriteProvider::cwnd() const {
  std::lock_guard lock(mu_);
  return impl_ ? impl_->cc.impl().cwnd() : 0;
}

CcDuration WriteProvider::rto() const {
  std::lock_guard lock(mu_);
  return impl_ ? impl_->cc.rto() : CcDuration(0);
}

uint64_t WriteProvider::queued() const {
  std::lock_guard lock(mu_);
  return impl_ ? impl_->queue.queued() : 0;
}

WriteProvider::EscapeResult WriteProvider::on_time_escape(uint64_t now, Batch& batch) {
  std::vector<Waker> wakers;
  {
    std::lock_guard lock(mu_);
    if (!impl_) return {Escape::Closed, ZarvyError(ZarvyErrorCode::ErrorState, "write closed")};
    Impl& impl = *impl_;
    const CcDuration rto = impl.cc.rto();
    const bool flushed = impl.queue.check_nagle(now);
    uint64_t lost = 0;
    if (impl.queue.on_air() > 0) {
      for (const auto& b : impl.queue.blocks()) {
        if (b.on_air && !b.held && *b.on_air < now && std::chrono::microseconds(now - *b.on_air) > rto) {
          lost += b.data.size();
        }
      }
    }
    if (lost > 0) {
      // Silence breaks the stream whether or not all that is in flight is overdue: blocks
      // sent again at different ticks time out at different ticks, so a dead remote's
      // flight is seldom overdue all at once, and waiting for that kept such a stream open
      // for ever.
      if (now > impl.activity_time &&
          std::chrono::microseconds(now - impl.activity_time) > break_timeout_) {
        VESK_LOG_ERROR(kTarget, "{} break write for no ack", who_);
        take_all(impl, wakers);
        impl_.reset();
      } else if (lost < impl.queue.on_air()) {
        VESK_LOG_DEBUG(kTarget, "{} cc lost some package's ack, lost={}", who_, lost);
        impl.cc.impl().on_loss(lost);
      } else {
        VESK_LOG_DEBUG(kTarget, "{} cc no ack in rto, lost={}", who_, lost);
        // Bounded by the break time-out: a longer RTO would only postpone the break, as
        // nothing is overdue (and so nothing checks the silence) before it runs out.
        impl.cc.set_rto(std::min(impl.cc.impl().on_no_resp(rto, lost), max_rto_));
      }
    }
    if (impl_ && (flushed || lost > 0)) check_wnd(impl, now, rto, batch, lost > 0);
    if (impl_) return {Escape::Running, {}};
  }
  wake(wakers);
  return {Escape::Break, ZarvyError(ZarvyErrorCode::ErrorState, "write break")};
}

OnPackageResult WriteProvider::on_package(const protocol::SessionData& package, Batch& batch) {
  std::vector<Waker> wakers;
  {
    std::lock_guard lock(mu_);
    if (!impl_) return OnPackageResult::Continue;
    Impl& impl = *impl_;
    const uint64_t now = now_micros();
    if (package.flags & protocol::SessionData::kAckPackageId) {
      if (!package.id_part) return OnPackageResult::Handled;
      const uint32_t id = package.id_part->package_id.value;
      VESK_LOG_TRACE(kTarget, "{} recv estimate ack package {}", who_, id);
      for (auto it = impl.stubs.begin(); it != impl.stubs.end(); ++it) {
        if (it->package_id != id) continue;
        const auto rtt = std::chrono::microseconds(now > it->send_time ? now - it->send_time : 0);
        // The window has to cover the time until the data is acknowledged, not only until the
        // probe is answered: taken alone, the probe's RTT (a few hundred microseconds on a
        // fast link) holds BBR's window near two of those against acknowledgements that come
        // a tick apart. The one-way delay stays the network's.
        impl.cc.on_estimate(rtt + remote_ack_delay_, rtt / 2, impl.app_limited);
        VESK_LOG_DEBUG(kTarget, "{} estimate rtt:{}us delay:{}us rto:{}us", who_, rtt.count(),
                       rtt.count() / 2, impl.cc.rto().count());
        impl.stubs.erase(impl.stubs.begin(), it + 1);
        break;
      }
      return OnPackageResult::Handled;
    }
    if ((package.flags & protocol::SessionData::kPackageId) && package.id_part) {
      protocol::SessionData answer;
      answer.flags = protocol::SessionData::kAckPackageId;
      answer.send_time = now;
      answer.id_part = protocol::SessionDataPackageIdPart{package.id_part->package_id, 0};
      VESK_LOG_TRACE(kTarget, "{} ack estimate {} ", who_, answer.to_string());
      batch.push_back(std::move(answer));
    }
    const auto [confirmed, fin_confirmed] = impl.queue.confirm(
        package.ack_stream_pos, (package.flags & protocol::SessionData::kFinAck) != 0);
    impl.activity_time = now;
    if (confirmed > 0) {
      VESK_LOG_TRACE(kTarget, "{} newly ack {} to {}", who_, confirmed, impl.queue.start());
      impl.cc.impl().on_ack(impl.queue.on_air(), confirmed, package.send_time, now,
                            impl.app_limited);
      VESK_LOG_DEBUG(kTarget, "{} update cwnd: {}", who_, impl.cc.impl().cwnd());
      check_wnd(impl, now, impl.cc.rto(), batch, false);
      if (impl.queue.queued() < wake_threshold_ && impl.write_waiter) {
        wakers.push_back(std::move(*impl.write_waiter));
        impl.write_waiter.reset();
        VESK_LOG_DEBUG(kTarget, "{} send queue wake write waiter", who_);
      }
      if (impl.queue.queued() == 0) {
        VESK_LOG_TRACE(kTarget, "{} send queue empty", who_);
        for (auto& w : impl.flush_waiters) wakers.push_back(std::move(w));
        impl.flush_waiters.clear();
        VESK_LOG_DEBUG(kTarget, "{} send queue wake flush waiter", who_);
      }
    }
    if (fin_confirmed) {
      VESK_LOG_DEBUG(kTarget, "{} send queue got fin ack, enter Closed", who_);
      take_all(impl, wakers);
      impl_.reset();
    }
  }
  wake(wakers);
  return OnPackageResult::Continue;
}

}  // namespace vesk_wuq
