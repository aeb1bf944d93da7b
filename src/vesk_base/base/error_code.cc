#include "vesk_base/base/error_code.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "vesk_base/base/log.h"
#include "vesk_base/codec/raw/raw_types.h"

namespace vesk_base {
namespace {

// The codes log under the target of the error module they were split from.
constexpr std::string_view kTarget = "vesk_base::base::error";

constexpr uint16_t kMetaBase = 5000;
constexpr uint16_t kMetaMaxSub = 999;
constexpr uint16_t kDecBase = 15000;
constexpr uint16_t kDecMaxSub = 50535;

// Wire numbers in tag order (MetaError and DecError: the base of their numbers).
constexpr std::array<uint16_t, kZarvyErrorTagCount> kNumbers = {
#define VESK_ERROR_NUMBER(name, number) number,
    VESK_ZARVY_ERROR_CODES(VESK_ERROR_NUMBER)
#undef VESK_ERROR_NUMBER
};

constexpr std::array<std::string_view, kZarvyErrorTagCount> kNames = {
#define VESK_ERROR_NAME(name, number) #name,
    VESK_ZARVY_ERROR_CODES(VESK_ERROR_NAME)
#undef VESK_ERROR_NAME
};

constexpr uint8_t kNoTag = 0xFF;
constexpr uint16_t kMaxPlainNumber = 262;

// Number (0..262) to tag, kNoTag where no code has the number.
constexpr std::array<uint8_t, kMaxPlainNumber + 1> make_tag_by_number() {
  std::array<uint8_t, kMaxPlainNumber + 1> t{};
  for (auto& x : t) x = kNoTag;
  for (size_t tag = 0; tag < kNumbers.size(); ++tag) {
    if (kNumbers[tag] <= kMaxPlainNumber) t[kNumbers[tag]] = static_cast<uint8_t>(tag);
  }
  return t;
}
constexpr auto kTagByNumber = make_tag_by_number();

static_assert(kNumbers[17] == 18 && kNumbers[49] == 106 && kNumbers[50] == 105);
static_assert(kNumbers[static_cast<uint8_t>(ZarvyErrorTag::MetaError)] == kMetaBase &&
              kNumbers[static_cast<uint8_t>(ZarvyErrorTag::DecError)] == kDecBase);
static_assert(kTagByNumber[17] == kNoTag && kTagByNumber[262] == 66);

// The tag of a valid number below 5000, or kNoTag.
uint8_t plain_tag(uint16_t x) { return x <= kMaxPlainNumber ? kTagByNumber[x] : kNoTag; }

void log_unknown_system_code(uint16_t x) {
  VESK_LOG_ERROR(kTarget, "unknown system error code: {} {}", x,
                 "is not the number of any system error code");
}

}  // namespace

uint16_t ZarvyErrorCode::into_u16() const {
  switch (tag_) {
    case Tag::MetaError: {
      uint16_t n = sub_;
      if (n > kMetaMaxSub) {
        VESK_LOG_ERROR(kTarget, "meta error code out of limit: {}", n);
        n = kMetaMaxSub;
      }
      return static_cast<uint16_t>(kMetaBase + n);
    }
    case Tag::DecError: {
      uint16_t n = sub_;
      if (n > kDecMaxSub) {
        VESK_LOG_ERROR(kTarget, "dec error code out of limit: {}", n);
        n = kDecMaxSub;
      }
      return static_cast<uint16_t>(kDecBase + n);
    }
    default:
      return kNumbers[static_cast<uint8_t>(tag_)];
  }
}

uint16_t ZarvyErrorCode::system_code() const {
  if (tag_ == Tag::MetaError) return kMetaBase;
  if (tag_ == Tag::DecError) return kDecBase;
  return kNumbers[static_cast<uint8_t>(tag_)];
}

ZarvyErrorCode ZarvyErrorCode::from_u16(uint16_t x) {
  if (x < kMetaBase) {
    const uint8_t tag = plain_tag(x);
    if (tag != kNoTag) return ZarvyErrorCode(static_cast<Tag>(tag));
    log_unknown_system_code(x);
    return ZarvyErrorCode::Unknown;
  }
  if (x < kMetaBase + 1000) return meta_error(static_cast<uint16_t>(x - kMetaBase));
  if (x >= kDecBase) return dec_error(static_cast<uint16_t>(x - kDecBase));
  VESK_LOG_ERROR(kTarget, "unknown error code: {}", x);
  return ZarvyErrorCode::Unknown;
}

std::string ZarvyErrorCode::debug_name() const {
  std::string_view name = kNames[static_cast<uint8_t>(tag_)];
  if (has_sub(tag_)) return fmt::format("{}({})", name, sub_);
  return std::string(name);
}

std::string ZarvyErrorCode::to_string() const { return std::to_string(into_u16()); }

ZarvySystemErrorCode ZarvySystemErrorCode::from_u16(uint16_t x) {
  if (x == kMetaBase || x == kDecBase || (x < kMetaBase && plain_tag(x) != kNoTag)) {
    return ZarvySystemErrorCode(x);
  }
  log_unknown_system_code(x);
  if (x >= kMetaBase && x < kMetaBase + 1000) return ZarvySystemErrorCode(kMetaBase);
  if (x >= kDecBase) return ZarvySystemErrorCode(kDecBase);
  return ZarvySystemErrorCode(255);
}

ZarvyErrorCode ZarvySystemErrorCode::to_code() const {
  if (v_ == kMetaBase) return ZarvyErrorCode::meta_error(0);
  if (v_ == kDecBase) return ZarvyErrorCode::dec_error(0);
  const uint8_t tag = plain_tag(v_);
  // Values are only made from valid numbers.
  return tag == kNoTag ? ZarvyErrorCode::Unknown : ZarvyErrorCode(static_cast<ZarvyErrorTag>(tag));
}

// ---- Binary form of a code --------------------------------------------------------------------

ZarvyResult<MutByteSpan> RawCodec<ZarvyErrorCode>::raw_encode(const ZarvyErrorCode& c,
                                                              MutByteSpan buf, Purpose p) {
  VESK_TRY(MutByteSpan rest, VarSizeHelper::raw_encode(static_cast<uint8_t>(c.tag()), buf, p));
  if (!ZarvyErrorCode::has_sub(c.tag())) return rest;
  return RawCodec<uint16_t>::raw_encode(c.sub(), rest, p);
}

DecodeResult<ZarvyErrorCode> RawCodec<ZarvyErrorCode>::raw_decode(ByteSpan buf) {
  VESK_TRY(auto t, VarSizeHelper::raw_decode(buf));
  const size_t tag = t.first;
  if (tag < static_cast<size_t>(ZarvyErrorTag::MetaError)) {
    return std::pair<ZarvyErrorCode, ByteSpan>(ZarvyErrorCode(static_cast<ZarvyErrorTag>(tag)),
                                               t.second);
  }
  if (tag < kZarvyErrorTagCount) {
    VESK_TRY(auto n, RawCodec<uint16_t>::raw_decode(t.second));
    return std::pair<ZarvyErrorCode, ByteSpan>(
        ZarvyErrorCode(static_cast<ZarvyErrorTag>(tag), n.first), n.second);
  }
  return ZarvyError(ZarvyErrorCode::NotSupport,
                    fmt::format("file:{} line:{} NotSupport", __FILE__, __LINE__));
}

}  // namespace vesk_base
