#include "vesk_base/objects/unique_id.h"

#include <algorithm>

#include "vesk_base/base/base58.h"
#include "vesk_base/base/log.h"

namespace vesk_base {
namespace {
constexpr std::string_view kTarget = "vesk_base::objects::unique_id";
}  // namespace

UniqueId UniqueId::create(ByteSpan bytes) {
  Array a{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), kLen), a.begin());
  return UniqueId(a);
}

std::string UniqueId::to_string() const { return base58_encode(bytes_); }

std::string UniqueId::debug_string() const { return "UniqueId: " + to_string(); }

ZarvyResult<MutByteSpan> UniqueId::raw_encode(MutByteSpan buf, Purpose) const {
  if (buf.size() < kLen) {
    std::string msg = fmt::format("not enough buffer for encode UniqueId, except={}, got={}", kLen, buf.size());
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return ZarvyError(ZarvyErrorCode::OutOfLimit, std::move(msg));
  }
  std::copy(bytes_.begin(), bytes_.end(), buf.begin());
  return buf.subspan(kLen);
}

DecodeResult<UniqueId> UniqueId::raw_decode(ByteSpan buf) {
  if (buf.size() < kLen) {
    std::string msg = fmt::format("not enough buffer for decode UniqueId, except={}, got={}", kLen, buf.size());
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return ZarvyError(ZarvyErrorCode::OutOfLimit, std::move(msg));
  }
  Array a;
  std::copy_n(buf.begin(), kLen, a.begin());
  return std::pair{UniqueId(a), buf.subspan(kLen)};
}

}  // namespace vesk_base
