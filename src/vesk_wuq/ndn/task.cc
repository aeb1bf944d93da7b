/*
 * Default answers for tasks that do not override them, and the rule by which a download filter
 * accepts a source: exclusions first, then the target list, then the codec list.
 */
#include "vesk_wuq/ndn/task.h"

#include <algorithm>

namespace vesk_wuq::ndn {

ZarvyResult<NdnTaskControlState> NdnTask::cancel() {
  return cancel_by_error(ZarvyError(ZarvyErrorCode::Interrupted, "user canceled"));
}

ZarvyResult<void> DownloadTask::add_task(std::optional<std::string>, std::shared_ptr<DownloadTask>) {
  return ZarvyError(ZarvyErrorCode::NotSupport, "no implement");
}

ZarvyResult<void> UploadTask::add_task(std::optional<std::string>, std::shared_ptr<UploadTask>) {
  return ZarvyError(ZarvyErrorCode::NotSupport, "no implement");
}

bool DownloadSourceFilter::check(const DeviceId& target, const ChunkCodecDesc& codec) const {
  auto listed = [&](const std::vector<DeviceId>& ids) {
    return std::find(ids.begin(), ids.end(), target) != ids.end();
  };
  // Dereferences include_codec, so both uses test it first. A comparison that fails counts as no
  // match, not as an error.
  auto codec_fits = [&] {
    return std::any_of(include_codec->begin(), include_codec->end(), [&](const ChunkCodecDesc& d) {
      auto r = codec.support_desc(d);
      return r.has_value() && *r;
    });
  };
  if (exclude_target && listed(*exclude_target)) return false;
  if (include_target) {
    if (!listed(*include_target)) return false;
    // For a listed target, an absent codec list sets no limit.
    return !include_codec || codec_fits();
  }
  return include_codec && codec_fits();
}

}  // namespace vesk_wuq::ndn
