/*
 * Decodes a standard object by reading the header once for its type code, then handing the same
 * full buffer to that type's own decoder, which reads the header again. Type code minus one is the
 * variant index, and both tables below rely on that order. The id, encoding and caller functions
 * then dispatch on whichever alternative is held.
 */
#include "vesk_base/objects/standard_object.h"

#include <fmt/format.h>

namespace vesk_base {

namespace {
constexpr const char* kTarget = "vesk_base::objects::standard";

// The alternative is chosen by position, so the type built and the index stored cannot disagree.
template <size_t I>
DecodeResult<StandardObject> decode_as(ByteSpan buf) {
  using T = std::variant_alternative_t<I, StandardObject::Value>;
  VESK_TRY(auto r, T::raw_decode(buf));
  return std::pair<StandardObject, ByteSpan>(
      StandardObject(StandardObject::Value(std::in_place_index<I>, T(std::move(r.first)))), r.second);
}

using Decoder = DecodeResult<StandardObject> (*)(ByteSpan);
// Slot 6, for code 7, is null; raw_decode must refuse type 7 before it indexes here.
constexpr Decoder kDecoders[15] = {decode_as<0>, decode_as<1>, decode_as<2>,  decode_as<3>,  decode_as<4>,
                                   decode_as<5>, nullptr,      decode_as<7>,  decode_as<8>,  decode_as<9>,
                                   decode_as<10>, decode_as<11>, decode_as<12>, decode_as<13>, decode_as<14>};
constexpr std::string_view kNames[15] = {"Device", "People", "SimpleGroup", "Org",  "AppGroup",
                                         "UnionAccount", "ChunkId", "File", "Dir", "Diff",
                                         "ProofOfService", "Tx", "Action", "ObjectMap", "Contract"};
}  // namespace

DecodeResult<StandardObject> StandardObject::raw_decode(ByteSpan buf) {
  auto h = NamedObjectContext::raw_decode(buf);
  if (!h) {
    report_plain_failure(kTarget, "StandardObject::raw_decode/NamedObjectContext error:", h.error());
    return std::move(h).error();
  }
  const uint16_t t = h->first.obj_type();
  // A chunk id is no named object, and its bytes never start with type 7: refuse rather than
  // read header bytes as one. Core and application objects belong to AnyNamedObject.
  if (t < 1 || t > 15 || t == 7) {
    return ZarvyError(ZarvyErrorCode::NotSupport,
                      fmt::format("not a standard object type: {}, file:{} line:{} NotSupport", t, __FILE__, __LINE__));
  }
  // Type 1 uses slot 0 and type 8 uses slot 7, which builds a File. Passing `h->second` instead of
  // `buf` would lose the header.
  return kDecoders[t - 1](buf);
}

std::string_view StandardObject::case_name() const { return kNames[v_.index()]; }

ZarvyResult<ObjectId> StandardObject::calculate_id() const {
  if (const ChunkId* c = std::get_if<ChunkId>(&v_)) return c->as_object_id();
  // visit compiles the lambda for each alternative, so ChunkId needs its own branch even though it
  // has already returned above.
  return std::visit([](const auto& o) -> ZarvyResult<ObjectId> {
    if constexpr (std::is_same_v<std::decay_t<decltype(o)>, ChunkId>) {
      return o.as_object_id();
    } else {
      return o.desc.calculate_id();
    }
  }, v_);
}

ZarvyResult<Bytes> StandardObject::to_vec() const {
  return std::visit([](const auto& o) -> ZarvyResult<Bytes> {
    if constexpr (std::is_same_v<std::decay_t<decltype(o)>, ChunkId>) {
      return ZarvyError(ZarvyErrorCode::NotSupport, "a chunk id has no object encoding");
    } else {
      return o.to_vec();
    }
  }, v_);
}

// An Org, for example, matches none of the four tests and falls through to Failed.
ZarvyResult<TxCaller> tx_caller_try_from(const StandardObject& obj) {
  const auto& v = obj.value();
  if (const auto* d = std::get_if<Device>(&v)) return TxCaller::device(d->desc);
  if (const auto* p = std::get_if<People>(&v)) return TxCaller::people(p->desc);
  if (const auto* g = std::get_if<SimpleGroup>(&v)) return TxCaller::group(g->desc);
  if (const auto* u = std::get_if<UnionAccount>(&v)) return TxCaller::union_account(u->desc);
  return ZarvyError(ZarvyErrorCode::Failed, "Failed");
}

}  // namespace vesk_base
