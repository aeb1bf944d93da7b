/*
 * Decodes a named object of a type not known beforehand. The type number in the header picks the
 * decoder: standard objects first, then the few core types read typed, and the typeless forms for
 * the rest. The result is held in one variant, and the id and the encoding are produced by
 * visiting whichever alternative it holds.
 */
#include "vesk_base/objects/any_named_object.h"

#include <fmt/format.h>

namespace vesk_base {

namespace {
constexpr const char* kTarget = "vesk_base::objects::any";
// Indexed by type number less one, so type 13 finds the action text at index 12. Type 7 is turned
// away before the lookup, so its slot is never used.
constexpr const char* kPrefixes[15] = {
    "AnyNamedObject::raw_decode/device error:",  "AnyNamedObject::raw_decode/people error:",
    "AnyNamedObject::raw_decode/simple_group error:", "AnyNamedObject::raw_decode/org error:",
    "AnyNamedObject::raw_decode/app_group error:", "AnyNamedObject::raw_decode/ua error:",
    "",                                           "AnyNamedObject::raw_decode/file error:",
    "AnyNamedObject::raw_decode/dir error:",      "AnyNamedObject::raw_decode/diff error:",
    "AnyNamedObject::raw_decode/prof error:",     "AnyNamedObject::raw_decode/tx error:",
    "AnyNamedObject::raw_decode/action error:",   "AnyNamedObject::raw_decode/relation error:",
    "AnyNamedObject::raw_decode/contract error:"};

template <class T, size_t I>
DecodeResult<AnyNamedObject> typeless(ByteSpan buf) {
  VESK_TRY(auto r, T::raw_decode(buf));
  return std::pair<AnyNamedObject, ByteSpan>(AnyNamedObject(AnyNamedObject::Value(std::in_place_index<I>, std::move(r.first))),
                                             r.second);
}

// A core type read typed; a failure is reported under the type's own step name.
template <class T>
DecodeResult<AnyNamedObject> typed(ByteSpan buf, std::string_view step) {
  auto r = T::raw_decode(buf);
  if (!r) {
    report_plain_failure(kTarget, step, r.error());
    return std::move(r).error();
  }
  return std::pair<AnyNamedObject, ByteSpan>(AnyNamedObject(AnyNamedObject::Value(std::move(r->first))), r->second);
}

}  // namespace

DecodeResult<AnyNamedObject> AnyNamedObject::raw_decode(ByteSpan buf) {
  // Read only to learn the type; the chosen decoder starts again from the whole buffer and reads
  // the header itself.
  auto h = NamedObjectContext::raw_decode(buf);
  if (!h) {
    report_plain_failure(kTarget, "AnyNamedObject::raw_decode/obj_type_info error:", h.error());
    return std::move(h).error();
  }
  const uint16_t t = h->first.obj_type();
  if (t == 7) {
    // A chunk id is no object: there is nothing to read.
    return ZarvyError(ZarvyErrorCode::NotSupport,
                      fmt::format("object type 7 holds no object, file:{} line:{} NotSupport", __FILE__, __LINE__));
  }
  if (t >= 1 && t <= 15) {
    auto r = StandardObject::raw_decode(buf);
    if (!r) {
      report_plain_failure(kTarget, kPrefixes[t - 1], r.error());
      return std::move(r).error();
    }
    return std::pair<AnyNamedObject, ByteSpan>(AnyNamedObject(Value(std::in_place_index<0>, std::move(r->first))),
                                               r->second);
  }
  // These numbers also fall in the core range, so they must be matched before the typeless
  // fallback below, which would otherwise take them.
  switch (t) {
    case DecAppDescContent::obj_type(): return typed<DecApp>(buf, "AnyNamedObject::raw_decode/dec_app error:");
    case AppStatusDescContent::obj_type(): return typed<AppStatus>(buf, "AnyNamedObject::raw_decode/app_status error:");
    case AppListDescContent::obj_type(): return typed<AppList>(buf, "AnyNamedObject::raw_decode/app_list error:");
    case NFTListDescContent::obj_type(): return typed<NFTList>(buf, "AnyNamedObject::raw_decode/nft_list error:");
    default: break;
  }
  // The top bit parts application types from core types: 40000 is 0x9C40 and has it set, while 16
  // and 32767 do not. Type 0 also ends up as typeless core.
  if (t & 0x8000) return typeless<TypelessDecAppObject, 2>(buf);
  return typeless<TypelessCoreObject, 1>(buf);
}

ZarvyResult<ObjectId> AnyNamedObject::calculate_id() const {
  return std::visit(
      [](const auto& o) -> ZarvyResult<ObjectId> {
        // The lambda is compiled for each alternative, and if constexpr keeps only the matching
        // branch: a standard object computes its id itself, the others through their description.
        if constexpr (std::is_same_v<std::decay_t<decltype(o)>, StandardObject>) {
          return o.calculate_id();
        } else {
          return o.desc.calculate_id();
        }
      },
      v_);
}

ZarvyResult<Bytes> AnyNamedObject::to_vec() const {
  return std::visit([](const auto& o) -> ZarvyResult<Bytes> { return o.to_vec(); }, v_);
}

}  // namespace vesk_base
