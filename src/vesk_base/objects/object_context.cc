#include "vesk_base/objects/object_context.h"

#include "vesk_base/base/fatal.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"
#include "vesk_base/codec/raw/raw_types.h"

namespace vesk_base {
namespace {

// The header codec reports under the object module's path.
constexpr const char* kTarget = "vesk_base::objects::object";

}  // namespace

void NamedObjectBodyContext::stored_twice() { vesk_fatal("assertion failed: self.body_content_cached_size.is_none()"); }

void NamedObjectBodyContext::read_unset() { vesk_fatal("called `Option::unwrap()` on a `None` value"); }

void NamedObjectContext::stored_twice() { vesk_fatal("assertion failed: self.desc_content_cached_size.is_none()"); }

void NamedObjectContext::read_unset() { vesk_fatal("called `Option::unwrap()` on a `None` value"); }

ZarvyResult<MutByteSpan> NamedObjectContext::raw_encode_short(MutByteSpan buf, Purpose p) const {
  auto r = RawCodec<uint16_t>::raw_encode(obj_type_, buf, p);
  if (!r) {
    VESK_LOG_ERROR(kTarget, "NamedObjectContext::raw_encode/obj_type error:{}", r.error().to_string());
    return std::move(r).error();
  }
  r = RawCodec<uint16_t>::raw_encode(obj_flags_, *r, p);
  if (!r) {
    VESK_LOG_ERROR(kTarget, "NamedObjectContext::raw_encode/obj_flags error:{}", r.error().to_string());
    return std::move(r).error();
  }
  return r;
}

DecodeResult<NamedObjectContext> NamedObjectContext::raw_decode_short(ByteSpan buf) {
  auto t = RawCodec<uint16_t>::raw_decode(buf);
  if (!t) {
    static LogLimiter limiter;
    limited_line(limiter, kTarget, "NamedObjectContext::raw_decode/obj_type error:" + t.error().to_string());
    return std::move(t).error();
  }
  auto f = RawCodec<uint16_t>::raw_decode(t->second);
  if (!f) {
    static LogLimiter limiter;
    limited_line(limiter, kTarget, "NamedObjectContext::raw_decode/obj_flags error:" + f.error().to_string());
    return std::move(f).error();
  }
  return std::pair<NamedObjectContext, ByteSpan>(NamedObjectContext(t->first, f->first), f->second);
}

}  // namespace vesk_base
