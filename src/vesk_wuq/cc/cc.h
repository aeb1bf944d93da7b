// One sender's congestion control: the RTT/RTO estimator and the algorithm its settings choose
// (BBR or LEDBAT). Passive: the owner feeds it RTT samples, sends, acknowledgements and losses
// under its own lock, and reads the window, the rate and the RTO from it.
//
//   CongestionControl cc(1292, config.stream.package.cc, now);
//   cc.on_estimate(std::chrono::milliseconds(100), std::chrono::milliseconds(50), false);
//   cc.rto();  // 300 ms
//   cc.impl().cwnd();
#pragma once

#include <cstdint>
#include <memory>

#include "vesk_base/base/result.h"
#include "vesk_wuq/cc/cc_impl.h"
#include "vesk_wuq/config/config.h"

namespace vesk_wuq {

// Refuses settings no controller can run with: a LEDBAT `history_len` of 0 (its delay
// histories may never be empty). The stack checks its record with this before it opens.
ZarvyResult<void> check_cc_config(const CcConfig& config);

class CongestionControl {
 public:
  // `now` (zarvy time) starts the algorithm's clocks (BBR's aggregation epoch, LEDBAT's roll-over).
  CongestionControl(uint64_t mss, const CcConfig& config, uint64_t now);

  // Feeds one RTT sample (0 counts as 1 µs); updates srtt and rto, then tells the algorithm.
  void on_estimate(Duration rtt, Duration delay, bool app_limited);

  CcDuration srtt() const { return srtt_; }
  CcDuration rto() const { return rto_; }
  // The owner stores what `on_no_resp` returns here.
  void set_rto(CcDuration rto) { rto_ = rto; }
  const CcConfig& config() const { return config_; }

  CcImpl& impl() { return *impl_; }
  const CcImpl& impl() const { return *impl_; }

 private:
  std::unique_ptr<CcImpl> impl_;
  CcDuration srtt_{0};
  CcDuration rto_;
  CcConfig config_;
  // Estimator state, signed microseconds.
  int64_t smoothed_x8_ = 0;  // 0 = no sample yet
  int64_t deviation_ = 0;
  int64_t deviation_max_ = 0;
  int64_t variance_ = 0;
  int64_t min_rtt_ = 0;  // 0 = none
};

}  // namespace vesk_wuq
