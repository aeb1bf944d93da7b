/*
 * Stores, measures, writes and reads an object's two signature lists, which carry no presence
 * marker of their own in the encoding. Measuring records in the shared context which lists exist,
 * encoding insists on those marks, and decoding relies on them to know what to read. A write
 * therefore needs a measuring pass with the same context first. All three passes take the
 * description list before the body list, and that order is the layout.
 */
#include "vesk_base/objects/object_signs.h"

#include <algorithm>

#include "vesk_base/base/fatal.h"
#include "vesk_base/codec/raw/raw_types.h"
#include "vesk_base/objects/object_report.h"

namespace vesk_base {

using List = std::vector<Signature>;

// `sign` is taken by value, so it survives the clear even when the caller copied it out of this
// same list.
void ObjectSignsHelper::set_sign(SignatureList& list, Signature sign) {
  if (!list) list.emplace();
  list->clear();
  list->push_back(std::move(sign));
}

uint64_t ObjectSigns::latest_sign_time() const {
  uint64_t latest = 0;
  for (const SignatureList* l : {&desc_signs_, &body_signs_}) {
    // An absent list is skipped and an empty one adds nothing; times 5 and 9 in one list and 7 in
    // the other give 9.
    if (!*l) continue;
    for (const Signature& s : **l) latest = std::max(latest, s.sign_time);
  }
  return latest;
}

ZarvyResult<size_t> ObjectSigns::measure_lists(NamedObjectContext& ctx, Purpose p) const {
  size_t total = 0;
  // Tests presence, not length: an empty list is still flagged and measured, which keeps it
  // distinct from an absent one after decoding.
  if (desc_signs_) {
    ctx.with_desc_signs();
    VESK_OBJ_TRY_PLAIN(size_t n, RawCodec<List>::raw_measure(*desc_signs_, p), kObjectSignsTarget,
                       "ObjectSigns::raw_measure_with_context/desc_signs error:");
    total += n;
  }
  if (body_signs_) {
    ctx.with_body_signs();
    VESK_OBJ_TRY_PLAIN(size_t n, RawCodec<List>::raw_measure(*body_signs_, p), kObjectSignsTarget,
                       "ObjectSigns::raw_measure_with_context/body_signs error:");
    total += n;
  }
  return total;
}

ZarvyResult<MutByteSpan> ObjectSigns::encode_lists(MutByteSpan buf, const NamedObjectContext& ctx,
                                                   Purpose p) const {
  MutByteSpan rest = buf;
  if (desc_signs_) {
    // Without the flag a decoder would not expect this list and would take its bytes for whatever
    // follows, so the mismatch stops the process instead of producing a misread object.
    if (!ctx.has_desc_signs()) vesk_fatal("assertion failed: ctx.has_desc_signs()");
    VESK_OBJ_TRY_PLAIN(rest, RawCodec<List>::raw_encode(*desc_signs_, rest, p), kObjectSignsTarget,
                       "ObjectSigns::raw_encode_with_context/desc_signs error:");
  }
  if (body_signs_) {
    if (!ctx.has_body_signs()) vesk_fatal("assertion failed: ctx.has_body_signs()");
    VESK_OBJ_TRY_PLAIN(rest, RawCodec<List>::raw_encode(*body_signs_, rest, p), kObjectSignsTarget,
                       "ObjectSigns::raw_encode_with_context/body_signs error:");
  }
  return rest;
}

DecodeResult<ObjectSigns> ObjectSigns::raw_decode_with_context(ByteSpan buf, const NamedObjectContext& ctx) {
  ObjectSigns signs;
  VESK_TRY(ByteSpan rest, raw_decode_into(buf, ctx, signs));
  return std::pair<ObjectSigns, ByteSpan>(std::move(signs), rest);
}

ZarvyResult<ByteSpan> ObjectSigns::decode_lists_into(ByteSpan buf, const NamedObjectContext& ctx, ObjectSigns& out) {
  ByteSpan rest = buf;
  // Cleared first so that a reused `out` keeps no old list when its flag is unset. If the body
  // list then fails to decode, `out` still holds the new description list.
  out.desc_signs_.reset();
  out.body_signs_.reset();
  if (ctx.has_desc_signs()) {
    VESK_OBJ_TRY_PLAIN(auto r, RawCodec<List>::raw_decode(rest), kObjectSignsTarget,
                       "ObjectSigns::raw_decode_with_context/desc_signs error:");
    out.desc_signs_ = std::move(r.first);
    rest = r.second;
  }
  if (ctx.has_body_signs()) {
    VESK_OBJ_TRY_PLAIN(auto r, RawCodec<List>::raw_decode(rest), kObjectSignsTarget,
                       "ObjectSigns::raw_decode_with_context/body_signs error:");
    out.body_signs_ = std::move(r.first);
    rest = r.second;
  }
  return rest;
}

}  // namespace vesk_base
