/*
 * Measures, writes, reads and prints a link as an id followed by an optional owner id. Encoding
 * checks the full size first and then passes the unwritten rest of the buffer from the id to the
 * owner; decoding passes the unread rest the same way. A failing step is logged with its name
 * under the link's own target, and its error goes back to the caller unchanged.
 */
#include "vesk_base/objects/object_link.h"

#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"
#include "vesk_base/codec/raw/raw_types.h"

namespace vesk_base {
namespace {

constexpr const char* kTarget = "vesk_base::objects::object_link";
constexpr size_t kIdLen = 32;

}  // namespace

ZarvyResult<size_t> ObjectLink::raw_measure(Purpose) const {
  // The 1 is the owner tag, written even when there is no owner: 32 + 1 = 33 bytes, or 32 + 1 + 32
  // = 65.
  return kIdLen + 1 + (obj_owner ? kIdLen : 0);
}

ZarvyResult<MutByteSpan> ObjectLink::raw_encode(MutByteSpan buf, Purpose p) const {
  VESK_TRY(size_t size, raw_measure(p));
  if (buf.size() < size) {
    std::string msg = fmt::format("not enough buffer for encode ObjectLink, except={}, got={}", size, buf.size());
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return ZarvyError(ZarvyErrorCode::OutOfLimit, std::move(msg));
  }
  // The namespace must be spelled out: inside the class, a bare raw_encode would find the member
  // and hide the free function.
  auto rest = vesk_base::raw_encode(obj_id, buf, p);
  if (!rest) {
    VESK_LOG_ERROR(kTarget, "ObjectId::raw_encode/obj_id error:{}", rest.error().to_string());
    return std::move(rest).error();
  }
  auto tail = vesk_base::raw_encode(obj_owner, *rest, p);
  if (!tail) {
    VESK_LOG_ERROR(kTarget, "ObjectId::raw_encode/obj_owner error:{}", tail.error().to_string());
    return std::move(tail).error();
  }
  return *tail;
}

DecodeResult<ObjectLink> ObjectLink::raw_decode(ByteSpan buf) {
  auto id = vesk_base::raw_decode<ObjectId>(buf);
  if (!id) {
    // Static, so the limiter is shared by every call that fails at this step; the owner step below
    // has its own.
    static LogLimiter limiter;
    limited_line(limiter, kTarget, "ObjectId::raw_decode/obj_id error:" + id.error().to_string());
    return std::move(id).error();
  }
  auto owner = vesk_base::raw_decode<std::optional<ObjectId>>(id->second);
  if (!owner) {
    static LogLimiter limiter;
    limited_line(limiter, kTarget, "ObjectId::raw_decode/obj_owner error:" + owner.error().to_string());
    return std::move(owner).error();
  }
  // What is returned as the rest starts after the owner, or right after the tag if there is none.
  return std::pair<ObjectLink, ByteSpan>(ObjectLink{std::move(id->first), std::move(owner->first)},
                                         owner->second);
}

std::string ObjectLink::debug_string() const {
  return fmt::format("ObjectLink {{ obj_id: {}, obj_owner: {} }}", obj_id.to_string(),
                     obj_owner ? "Some(" + obj_owner->to_string() + ")" : std::string("None"));
}

}  // namespace vesk_base
