#include "vesk_base/objects/object_context.h"

#include "vesk_base/base/fatal.h"
#include "vesk_base/base/log.h"
#include "vesk_base/codec/raw/raw_types.h"

namespace vesk_base {
namespace {

// The header codec reports under the object module's path.
constexpr const char* kTarget = "vesk_base::objects::object";

}  // namespace

NamedObjectBodyContext& NamedObjectBodyContext::cache_body_content_size(size_t size) {
  if (body_content_cached_size_.has_value()) {
    vesk_fatal("assertion failed: self.body_content_cached_size.is_none()");
  }
  body_content_cached_size_ = size;
  return *this;
}

size_t NamedObjectBodyContext::get_body_content_cached_size() const {
  if (!body_content_cached_size_.has_value()) {
    vesk_fatal("called `Option::unwrap()` on a `None` value");
  }
  return *body_content_cached_size_;
}

NamedObjectContext& NamedObjectContext::cache_desc_content_size(uint16_t size) {
  if (desc_content_cached_size_.has_value()) {
    vesk_fatal("assertion failed: self.desc_content_cached_size.is_none()");
  }
  desc_content_cached_size_ = size;
  return *this;
}

uint16_t NamedObjectContext::get_desc_content_cached_size() const {
  if (!desc_content_cached_size_.has_value()) {
    vesk_fatal("called `Option::unwrap()` on a `None` value");
  }
  return *desc_content_cached_size_;
}

ZarvyResult<MutByteSpan> NamedObjectContext::raw_encode(MutByteSpan buf, Purpose p) const {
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

DecodeResult<NamedObjectContext> NamedObjectContext::raw_decode(ByteSpan buf) {
  auto t = RawCodec<uint16_t>::raw_decode(buf);
  if (!t) {
    VESK_LOG_ERROR(kTarget, "NamedObjectContext::raw_decode/obj_type error:{}", t.error().to_string());
    return std::move(t).error();
  }
  auto f = RawCodec<uint16_t>::raw_decode(t->second);
  if (!f) {
    VESK_LOG_ERROR(kTarget, "NamedObjectContext::raw_decode/obj_flags error:{}", f.error().to_string());
    return std::move(f).error();
  }
  return std::pair<NamedObjectContext, ByteSpan>(NamedObjectContext(t->first, f->first), f->second);
}

}  // namespace vesk_base
