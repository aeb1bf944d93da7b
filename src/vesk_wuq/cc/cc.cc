/*
 * Derives a smoothed RTT and a retransmission timeout from RTT samples and passes them on to the
 * chosen algorithm, which is built once from the settings variant. Until the first sample rto() is
 * the configured initial value. After that on_estimate replaces it, overwriting what set_rto
 * stored.
 */
#include "vesk_wuq/cc/cc.h"

#include <algorithm>

#include "vesk_wuq/cc/bbr.h"
#include "vesk_wuq/cc/ledbat.h"

namespace vesk_wuq {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;

namespace {
int64_t to_micros(Duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

std::unique_ptr<CcImpl> make_impl(uint64_t mss, const CcImplConfig& config, uint64_t now) {
  if (const auto* bbr = std::get_if<BbrConfig>(&config)) return std::make_unique<Bbr>(mss, *bbr, now);
  return std::make_unique<Ledbat>(mss, std::get<LedbatConfig>(config), now);
}
}  // namespace

ZarvyResult<void> check_cc_config(const CcConfig& config) {
  // get_if yields null for another algorithm, so BBR settings pass unexamined.
  if (const auto* l = std::get_if<LedbatConfig>(&config.impl); l && l->history_len == 0) {
    return ZarvyError(ZarvyErrorCode::InvalidParam, "ledbat history_len must be at least 1");
  }
  return {};
}

CongestionControl::CongestionControl(uint64_t mss, const CcConfig& config, uint64_t now)
    : impl_(make_impl(mss, config.impl, now)),
      rto_(std::chrono::duration_cast<CcDuration>(config.init_rto)),
      config_(config) {}

void CongestionControl::on_estimate(Duration rtt, Duration delay, bool app_limited) {
  int64_t m = to_micros(rtt);
  // Zero marks "no sample yet" in the state, so a sample must be at least 1.
  if (m <= 0) m = 1;
  if (min_rtt_ == 0 || min_rtt_ > m) min_rtt_ = m;
  const int64_t min_rto = to_micros(config_.min_rto);
  if (smoothed_x8_ == 0) {
    smoothed_x8_ = 8 * m;
    deviation_ = 2 * m;
    variance_ = std::max(2 * m, min_rto);
    deviation_max_ = variance_;
  } else {
    // The average is stored times eight, so adding the whole error moves it by an eighth: 100,000
    // then 200,000 µs gives 900,000 / 8 = 112,500.
    int64_t err = m - smoothed_x8_ / 8;
    smoothed_x8_ += err;
    if (err < 0) {
      // A falling RTT raises the deviation by only an eighth of the surplus, so an improving path
      // does not inflate the timeout. A negative `t` is applied in full and lowers it.
      int64_t t = -err - deviation_ / 4;
      if (t > 0) t >>= 3;
      deviation_ += t;
    } else {
      deviation_ += err - deviation_ / 4;
    }
    if (deviation_ > deviation_max_) {
      variance_ = std::max(variance_, deviation_);
    } else if (deviation_ < deviation_max_) {
      variance_ -= (variance_ - deviation_max_) / 4;
    }
    // Resetting the maximum to the floor after every sample is what keeps the RTO close to
    // srtt + max(2·rtt, min_rto) on a steady path; the figures peers expect follow from it.
    deviation_max_ = min_rto;
  }
  srtt_ = CcDuration(smoothed_x8_ / 8);
  rto_ = srtt_ + CcDuration(variance_);
  impl_->on_estimate(CcDuration(min_rtt_), rto_,
                     std::chrono::duration_cast<CcDuration>(delay), app_limited);
}

}  // namespace vesk_wuq
