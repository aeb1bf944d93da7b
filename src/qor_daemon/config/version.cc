#include "qor_daemon/config/version.h"

#include "qor_daemon/config/text.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"
#include "vesk_base/base/semver.h"
#include "vesk_base/base/text.h"

namespace qor_daemon {
namespace {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;

constexpr std::string_view kTarget = "qor_daemon::config::version";

}  // namespace

ZarvyResult<ServiceVersion> ServiceVersion::from_str(std::string_view text) {
  std::string_view trimmed = vesk_base::trim_unicode_ws(text);
  if (trimmed == "default") return ServiceVersion();
  auto req = vesk_base::SemVerReq::parse(trimmed);
  if (!req) {
    return vesk_base::logged_error(
        kTarget, ZarvyErrorCode::InvalidFormat,
        "invalid semver request string! value=" + std::string(trimmed) + ", " + req.error().msg());
  }
  return ServiceVersion(std::string(trimmed));
}

std::string ServiceVersion::debug_string() const {
  return requirement_ ? "Specific(" + text::debug_quote(*requirement_) + ")" : "Default";
}

uint64_t SemVerEpochCheck::epoch_patch(vesk_base::VeskChannel channel) {
  switch (channel) {
    case vesk_base::VeskChannel::Nightly: return 719;
    case vesk_base::VeskChannel::Beta: return 75;
    case vesk_base::VeskChannel::Stable: return 0;
  }
  return 0;
}

ZarvyResult<void> SemVerEpochCheck::check_version_with_semver_epoch(std::string_view version) {
  return check_version_with_semver_epoch(version, vesk_base::get_channel());
}

ZarvyResult<void> SemVerEpochCheck::check_version_with_semver_epoch(std::string_view version,
                                                                   vesk_base::VeskChannel channel) {
  auto v = vesk_base::SemVer::parse(version);
  if (!v) {
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidFormat,
                                   "invalid semver string! value=" + std::string(version) + ", " + v.error().msg());
  }
  const uint64_t epoch = epoch_patch(channel);
  if (v->patch < epoch) {
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::NotSupport,
                                   "version that does not support semver! version=" + std::string(version) +
                                       ", epoch patch=" + std::to_string(epoch));
  }
  return {};
}

}  // namespace qor_daemon
