// The interface of one congestion-control algorithm (BBR or LEDBAT). Its owner (a stream's
// writer, a channel's UDP tunnel) serialises every call under its own lock; an implementation
// sends nothing and starts no timer. Times are zarvy times in microseconds.
//
//   std::unique_ptr<CcImpl> cc = std::make_unique<Bbr>(1292, BbrConfig{}, now);
//   cc->on_sent(now, 1292, now);
//   uint64_t window = cc->cwnd();
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vesk_wuq {

using CcDuration = std::chrono::microseconds;

class CcImpl {
 public:
  virtual ~CcImpl() = default;
  // `bytes` left in one batch; `sent_mark` grows with the data sent.
  virtual void on_sent(uint64_t now, uint64_t bytes, uint64_t sent_mark) = 0;
  // Pacing rate in bytes per second; 0 means no pacing.
  virtual uint64_t rate() const = 0;
  // Congestion window in bytes.
  virtual uint64_t cwnd() const = 0;
  virtual void on_estimate(CcDuration min_rtt, CcDuration rto, CcDuration delay,
                           bool app_limited) = 0;
  // `flight` bytes in flight, `ack` newly acknowledged, `acked_mark` the mark of the
  // acknowledging package in the unit of `sent_mark`.
  virtual void on_ack(uint64_t flight, uint64_t ack, std::optional<uint64_t> acked_mark,
                      uint64_t now, bool app_limited) = 0;
  virtual void on_loss(uint64_t lost) = 0;
  // Everything in flight timed out; returns the next RTO.
  virtual CcDuration on_no_resp(CcDuration rto, uint64_t lost) = 0;
  // Periodic tick.
  virtual void on_time_escape(uint64_t now) = 0;
};

}  // namespace vesk_wuq
