/*
 * Turns object map descriptions into bytes and back. The description codec writes fixed fields,
 * then a kind byte and a depth, then either a simple collection or a hub of sub-maps, and leaves
 * the collections to the item codecs defined first. Each step takes the span left by the one
 * before, so the order of calls is the wire format and must match between encode and decode. The
 * dirty flags and the hash cache stay in memory and are never written.
 */
#include "vesk_base/objects/object_map.h"

#include <fmt/format.h>

#include "vesk_base/base/logged_error.h"

namespace vesk_base {

VESK_INSTANTIATE_OBJECT_TYPE(ObjectMapType);

namespace {
constexpr const char* kTarget = "vesk_base::objects::object_map::object_map";

// The caller passes its own __LINE__, so the message names the place that refused the input rather
// than this helper. Moving code in this file therefore changes the text.
ZarvyError not_support(int line) {
  return ZarvyError(ZarvyErrorCode::NotSupport, fmt::format("file:{} line:{} NotSupport", __FILE__, line));
}

using OptId = std::optional<ObjectId>;
using HubMap = std::map<uint16_t, ObjectMapHubItem>;

template <class T>
using MapOf = std::map<std::string, T>;
}  // namespace

// A hub item is its id's 32 bytes with nothing around them. This specialization has to stand
// before the first use of RawCodec<HubMap>, which needs it for the map's values.
template <>
struct RawCodec<ObjectMapHubItem> {
  static ZarvyResult<size_t> raw_measure(const ObjectMapHubItem&, Purpose) { return size_t{32}; }
  static ZarvyResult<MutByteSpan> raw_encode(const ObjectMapHubItem& v, MutByteSpan buf, Purpose p) {
    return v.id.raw_encode(buf, p);
  }
  static DecodeResult<ObjectMapHubItem> raw_decode(ByteSpan buf) {
    VESK_TRY(auto id, ObjectId::raw_decode(buf));
    return std::pair<ObjectMapHubItem, ByteSpan>(ObjectMapHubItem{id.first}, id.second);
  }
};

ZarvyResult<size_t> RawCodec<ObjectMapDiffMapItem>::raw_measure(const ObjectMapDiffMapItem& v, Purpose) {
  // One tag byte for each of the three optional ids, present or not, plus 32 for each one present:
  // prev and altered without diff take 3 + 64 = 67 bytes.
  return size_t{3} + (v.prev ? 32 : 0) + (v.altered ? 32 : 0) + (v.diff ? 32 : 0);
}
ZarvyResult<MutByteSpan> RawCodec<ObjectMapDiffMapItem>::raw_encode(const ObjectMapDiffMapItem& v, MutByteSpan buf,
                                                                      Purpose p) {
  // The ids carry no names on the wire, only their position: prev, altered, diff. Swapping two
  // calls would still encode, but readers would assign the ids wrongly.
  VESK_TRY(MutByteSpan rest, RawCodec<OptId>::raw_encode(v.prev, buf, p));
  VESK_TRY(rest, RawCodec<OptId>::raw_encode(v.altered, rest, p));
  return RawCodec<OptId>::raw_encode(v.diff, rest, p);
}
DecodeResult<ObjectMapDiffMapItem> RawCodec<ObjectMapDiffMapItem>::raw_decode(ByteSpan buf) {
  VESK_TRY(auto a, RawCodec<OptId>::raw_decode(buf));
  VESK_TRY(auto b, RawCodec<OptId>::raw_decode(a.second));
  VESK_TRY(auto c, RawCodec<OptId>::raw_decode(b.second));
  return std::pair<ObjectMapDiffMapItem, ByteSpan>(ObjectMapDiffMapItem{a.first, b.first, c.first}, c.second);
}

ZarvyResult<size_t> RawCodec<ObjectMapDiffSetItem>::raw_measure(const ObjectMapDiffSetItem& v, Purpose) {
  // From 2 bytes with both ids absent to 66 with both present.
  return size_t{2} + (v.prev ? 32 : 0) + (v.altered ? 32 : 0);
}
ZarvyResult<MutByteSpan> RawCodec<ObjectMapDiffSetItem>::raw_encode(const ObjectMapDiffSetItem& v, MutByteSpan buf,
                                                                      Purpose p) {
  VESK_TRY(MutByteSpan rest, RawCodec<OptId>::raw_encode(v.prev, buf, p));
  return RawCodec<OptId>::raw_encode(v.altered, rest, p);
}
DecodeResult<ObjectMapDiffSetItem> RawCodec<ObjectMapDiffSetItem>::raw_decode(ByteSpan buf) {
  VESK_TRY(auto a, RawCodec<OptId>::raw_decode(buf));
  VESK_TRY(auto b, RawCodec<OptId>::raw_decode(a.second));
  return std::pair<ObjectMapDiffSetItem, ByteSpan>(ObjectMapDiffSetItem{a.first, b.first}, b.second);
}

ZarvyResult<size_t> RawCodec<SimpleContent>::raw_measure(const SimpleContent& v, Purpose p) {
  // The 1 is the kind byte in front. Only values is measured, as dirty is not encoded.
  return std::visit([p](const auto& c) -> ZarvyResult<size_t> {
    VESK_TRY(size_t n, RawCodec<std::decay_t<decltype(c.values)>>::raw_measure(c.values, p));
    return 1 + n;
  }, v);
}
ZarvyResult<MutByteSpan> RawCodec<SimpleContent>::raw_encode(const SimpleContent& v, MutByteSpan buf, Purpose p) {
  // The variant index is itself the kind on the wire, so reordering the alternatives of
  // SimpleContent would change the format.
  VESK_TRY(MutByteSpan rest, RawCodec<uint8_t>::raw_encode(static_cast<uint8_t>(v.index()), buf, p));
  return std::visit([&](const auto& c) { return RawCodec<std::decay_t<decltype(c.values)>>::raw_encode(c.values, rest, p); },
                    v);
}

namespace {
// Reads the values for the alternative at index I, which fixes the container type at compile time.
// The dirty flag keeps its default, false.
template <size_t I>
DecodeResult<SimpleContent> decode_simple(ByteSpan buf) {
  using C = std::variant_alternative_t<I, SimpleContent>;
  VESK_TRY(auto values, RawCodec<decltype(C::values)>::raw_decode(buf));
  C c;
  c.values = std::move(values.first);
  return std::pair<SimpleContent, ByteSpan>(SimpleContent(std::in_place_index<I>, std::move(c)), values.second);
}
}  // namespace

DecodeResult<SimpleContent> RawCodec<SimpleContent>::raw_decode(ByteSpan buf) {
  // The kind is read through USize though raw_encode writes it as a uint8_t, so the two forms must
  // agree for 0 to 3.
  VESK_TRY(auto kind, USize::raw_decode(buf));
  switch (kind.first.value()) {
    case 0: return decode_simple<0>(kind.second);
    case 1: return decode_simple<1>(kind.second);
    case 2: return decode_simple<2>(kind.second);
    case 3: return decode_simple<3>(kind.second);
    // An unknown kind cannot be skipped, as the layout of what follows depends on it.
    default: return not_support(__LINE__);
  }
}

std::string ObjectMapContentHashCache::debug_string() const {
  // One snapshot, so the flag and the id printed come from the same moment even if another thread
  // calls set.
  ObjectMapContentHashCacheImpl v = snapshot();
  return fmt::format("ObjectMapContentHashCacheImpl {{ dirty: {}, object_id: {} }}", v.dirty,
                     v.object_id ? "Some(" + v.object_id->to_string() + ")" : "None");
}

ZarvyResult<size_t> ObjectMapDescContent::raw_measure(Purpose p) const {
  if (const auto* s = std::get_if<0>(&content)) {
    VESK_TRY(size_t n, RawCodec<SimpleContent>::raw_measure(s->content, p));
    // The 21 fixed bytes: class 1, total 8, size 8, depth 1, content type 1, content kind 1 and
    // the content's own depth 1. A field added to raw_encode must be added here and in the hub
    // branch below.
    return 21 + n;
  }
  VESK_TRY(size_t n, RawCodec<HubMap>::raw_measure(std::get<1>(content).subs, p));
  return 21 + n;
}

// Does not measure first: when a step fails its error is returned at once, and the fields before
// it are already in buf.
ZarvyResult<MutByteSpan> ObjectMapDescContent::raw_encode(MutByteSpan buf, Purpose p) const {
  VESK_TRY(MutByteSpan rest, RawCodec<uint8_t>::raw_encode(static_cast<uint8_t>(class_), buf, p));
  VESK_TRY(rest, RawCodec<uint64_t>::raw_encode(total, rest, p));
  VESK_TRY(rest, RawCodec<uint64_t>::raw_encode(size, rest, p));
  VESK_TRY(rest, RawCodec<uint8_t>::raw_encode(depth, rest, p));
  VESK_TRY(rest, RawCodec<uint8_t>::raw_encode(static_cast<uint8_t>(content_type), rest, p));
  // The kind tells simple (0) from hub (1) and is separate from content_type just before it. The
  // depth written next belongs to the content, not to the description.
  VESK_TRY(rest, RawCodec<uint8_t>::raw_encode(static_cast<uint8_t>(content.index()), rest, p));
  if (const auto* s = std::get_if<0>(&content)) {
    VESK_TRY(rest, RawCodec<uint8_t>::raw_encode(s->depth, rest, p));
    return RawCodec<SimpleContent>::raw_encode(s->content, rest, p);
  }
  const auto& hub = std::get<1>(content);
  VESK_TRY(rest, RawCodec<uint8_t>::raw_encode(hub.depth, rest, p));
  return RawCodec<HubMap>::raw_encode(hub.subs, rest, p);
}

namespace {
// Writes the content straight into `out`: handing it back inside a pair made g++ 12 see the
// variant's other alternative as possibly unset.
ZarvyResult<ByteSpan> decode_content(ByteSpan buf, ObjectMapContent& out) {
  VESK_TRY(auto kind, USize::raw_decode(buf));
  // Checked before anything else is read, so past this point a kind other than 0 means a hub.
  if (kind.first.value() > 1) return not_support(__LINE__);
  VESK_TRY(auto depth, RawCodec<uint8_t>::raw_decode(kind.second));
  if (kind.first.value() == 0) {
    VESK_TRY(auto s, RawCodec<SimpleContent>::raw_decode(depth.second));
    out.emplace<0>(ObjectMapSimpleContent{depth.first, std::move(s.first)});
    return s.second;
  }
  VESK_TRY(auto subs, RawCodec<HubMap>::raw_decode(depth.second));
  // The trailing false is the dirty flag, which the bytes do not carry.
  out.emplace<1>(ObjectMapHubContent{depth.first, std::move(subs.first), false});
  return subs.second;
}
}  // namespace

// The step name must be a string literal, because it is joined to the text around it by literal
// concatenation.
#define VESK_OM_STEP(decl, expr, step) \
  VESK_OBJ_TRY_PLAIN(decl, expr, kTarget, "ObjectMapDescContent::raw_decode/" step " error:")

DecodeResult<ObjectMapDescContent> ObjectMapDescContent::raw_decode(ByteSpan buf) {
  VESK_OM_STEP(auto cls, RawCodec<uint8_t>::raw_decode(buf), "class");
  // Classes run from 0 to 3. Refusing others here keeps the cast to ObjectMapClass at the end
  // within the named values.
  if (cls.first > 3) {
    std::string msg = fmt::format("unknown objectmap class: {}", cls.first);
    static LogLimiter limiter;
    return limited_error(limiter, kTarget, ZarvyErrorCode::InvalidData, std::move(msg));
  }
  VESK_OM_STEP(auto total, RawCodec<uint64_t>::raw_decode(cls.second), "total");
  VESK_OM_STEP(auto size, RawCodec<uint64_t>::raw_decode(total.second), "size");
  VESK_OM_STEP(auto depth, RawCodec<uint8_t>::raw_decode(size.second), "depth");
  VESK_OM_STEP(auto ct, USize::raw_decode(depth.second), "content_type");
  if (ct.first.value() > 3) {
    ZarvyError e = not_support(__LINE__);
    // This refusal does not come from a decode call wrapped in VESK_OM_STEP, so it is reported by
    // hand with the same prefix.
    report_plain_failure(kTarget, "ObjectMapDescContent::raw_decode/content_type error:", e);
    return e;
  }
  // Created before the content is read so that decode_content can fill the variant in place. On
  // failure the partly filled value is dropped and only the error is returned.
  std::pair<ObjectMapDescContent, ByteSpan> out;
  VESK_OM_STEP(ByteSpan rest, decode_content(ct.second, out.first.content), "content");
  // The plain fields are set once every step has succeeded. hash_cache is left at its default,
  // dirty and without an id, because the input holds nothing for it.
  out.first.class_ = static_cast<ObjectMapClass>(cls.first);
  out.first.total = total.first;
  out.first.size = size.first;
  out.first.depth = depth.first;
  out.first.content_type = static_cast<ObjectMapSimpleContentType>(ct.first.value());
  out.second = rest;
  return out;
}

}  // namespace vesk_base
