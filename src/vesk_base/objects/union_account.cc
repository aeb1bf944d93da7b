#include "vesk_base/objects/union_account.h"

#include <fmt/format.h>

namespace vesk_base {

VESK_INSTANTIATE_OBJECT_TYPE(UnionAccountType);

namespace {
constexpr const char* kTarget = "vesk_base::objects::union_account";
}

#define VESK_UA_STEP(decl, expr, step) VESK_OBJ_TRY_PLAIN(decl, expr, kTarget, step)

ZarvyResult<MutByteSpan> UnionAccountDescContent::raw_encode(MutByteSpan buf, Purpose p) const {
  if (buf.size() < 65) {
    return ZarvyError(ZarvyErrorCode::OutOfLimit, "[raw_encode] not enough buffer for UnionAccountDescContent");
  }
  VESK_UA_STEP(MutByteSpan a, left.raw_encode(buf, p), "UnionAccountDescContent::raw_encode/left error:");
  VESK_UA_STEP(MutByteSpan b, right.raw_encode(a, p), "UnionAccountDescContent::raw_encode/right error:");
  VESK_UA_STEP(MutByteSpan c, RawCodec<uint8_t>::raw_encode(service_type, b, p),
               "UnionAccountDescContent::raw_encode/service_type error:");
  return c;
}

DecodeResult<UnionAccountDescContent> UnionAccountDescContent::raw_decode(ByteSpan buf) {
  UnionAccountDescContent c;
  VESK_UA_STEP(auto a, ObjectId::raw_decode(buf), "UnionAccountDescContent::raw_decode/left error:");
  VESK_UA_STEP(auto b, ObjectId::raw_decode(a.second), "UnionAccountDescContent::raw_decode/right error:");
  VESK_UA_STEP(auto s, RawCodec<uint8_t>::raw_decode(b.second),
               "UnionAccountDescContent::raw_decode/service_type error:");
  c.left = a.first;
  c.right = b.first;
  c.service_type = s.first;
  return std::pair<UnionAccountDescContent, ByteSpan>(c, s.second);
}

std::string UnionAccountDescContent::debug_string() const {
  return fmt::format("UnionAccountDescContent {{ left: {}, right: {}, service_type: {} }}", left.to_string(),
                     right.to_string(), service_type);
}

}  // namespace vesk_base
