// The transaction object (type 12): nonce, caller, gas fields, an (always absent) condition and
// a body in the description, generic over the body's type; one bytes field in the body
// (message standard_objects::TxBodyContent).
//
//   TxDescContent<TxBody> d{.nonce = 1, .caller = TxCaller::id(x), .gas_price = 1, .max_fee = 100};
//   // 00..01 05 <x> 00 00 01 00 00 00 64 00 00   (50 bytes)
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "vesk_base/codec/protobuf/wire.h"
#include "vesk_base/objects/device.h"
#include "vesk_base/objects/named_object.h"
#include "vesk_base/objects/people.h"
#include "vesk_base/objects/simple_group.h"
#include "vesk_base/objects/union_account.h"

namespace vesk_base {

// People (tag 0), Device (1), Group (2), Union (3) hold a description in its stand-alone form;
// Miner (4) and Id (5) an object id. The index is the tag.
class TxCaller {
 public:
  using Value = std::variant<PeopleDesc, DeviceDesc, SimpleGroupDesc, UnionAccountDesc, ObjectId, ObjectId>;
  TxCaller() : v_(std::in_place_index<5>) {}
  explicit TxCaller(Value v) : v_(std::move(v)) {}
  static TxCaller people(PeopleDesc d) { return TxCaller(Value(std::in_place_index<0>, std::move(d))); }
  static TxCaller device(DeviceDesc d) { return TxCaller(Value(std::in_place_index<1>, std::move(d))); }
  static TxCaller group(SimpleGroupDesc d) { return TxCaller(Value(std::in_place_index<2>, std::move(d))); }
  static TxCaller union_account(UnionAccountDesc d) { return TxCaller(Value(std::in_place_index<3>, std::move(d))); }
  static TxCaller miner(ObjectId id) { return TxCaller(Value(std::in_place_index<4>, id)); }
  static TxCaller id(ObjectId id) { return TxCaller(Value(std::in_place_index<5>, id)); }

  const Value& value() const { return v_; }
  size_t tag() const { return v_.index(); }
  // The id of the held description, as for the whole object of its type; the held id otherwise.
  ZarvyResult<ObjectId> caller_id() const;

  ZarvyResult<size_t> raw_measure(Purpose p = std::nullopt) const;
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p = std::nullopt) const;
  static DecodeResult<TxCaller> raw_decode(ByteSpan buf);
  friend bool operator==(const TxCaller&, const TxCaller&) = default;

 private:
  Value v_;
};

// Coin (tag 0, a coin id byte) or Token (1, the token's object id).
struct CoinTokenId {
  std::variant<uint8_t, ObjectId> v;
  ZarvyResult<size_t> raw_measure(Purpose p = std::nullopt) const;
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p = std::nullopt) const;
  static DecodeResult<CoinTokenId> raw_decode(ByteSpan buf);
  friend bool operator==(const CoinTokenId&, const CoinTokenId&) = default;
};

// No condition kind exists yet: the option is always absent.
struct TxCondition {
  friend bool operator==(const TxCondition&, const TxCondition&) = default;
};

// The byte length as a variable-size integer, then the bytes.
struct TxBody {
  Bytes body;
  ZarvyResult<size_t> raw_measure(Purpose p = std::nullopt) const;
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p = std::nullopt) const;
  static DecodeResult<TxBody> raw_decode(ByteSpan buf);
  friend bool operator==(const TxBody&, const TxBody&) = default;
};

namespace objects_internal {
ZarvyResult<MutByteSpan> encode_head(int64_t nonce, const TxCaller& caller, uint8_t gas_coin_id, uint16_t gas_price,
                                     uint32_t max_fee, MutByteSpan buf, Purpose p);
struct Head {
  int64_t nonce;
  TxCaller caller;
  uint8_t gas_coin_id;
  uint16_t gas_price;
  uint32_t max_fee;
};
DecodeResult<Head> decode_head(ByteSpan buf);
}  // namespace objects_internal

template <class T>
struct TxDescContent {
  using OwnerType = SubDescNone;
  using AreaType = SubDescNone;
  using AuthorType = SubDescNone;
  using PublicKeyType = SubDescNone;
  static constexpr uint16_t obj_type() { return 12; }

  int64_t nonce = 0;
  TxCaller caller;
  uint8_t gas_coin_id = 0;
  uint16_t gas_price = 0;
  uint32_t max_fee = 0;
  std::optional<TxCondition> condition;
  T body{};

  ZarvyResult<size_t> raw_measure(Purpose p) const {
    VESK_TRY(size_t c, caller.raw_measure(p));
    VESK_TRY(size_t b, RawCodec<T>::raw_measure(body, p));
    return 8 + c + 1 + 2 + 4 + 1 + b;
  }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p) const {
    VESK_TRY(MutByteSpan rest, objects_internal::encode_head(nonce, caller, gas_coin_id, gas_price, max_fee, buf, p));
    return RawCodec<T>::raw_encode(body, rest, p);
  }
  static DecodeResult<TxDescContent> raw_decode(ByteSpan buf) {
    VESK_TRY(auto h, objects_internal::decode_head(buf));
    VESK_TRY(auto b, RawCodec<T>::raw_decode(h.second));
    TxDescContent d;
    d.nonce = h.first.nonce;
    d.caller = std::move(h.first.caller);
    d.gas_coin_id = h.first.gas_coin_id;
    d.gas_price = h.first.gas_price;
    d.max_fee = h.first.max_fee;
    d.body = std::move(b.first);
    return std::pair<TxDescContent, ByteSpan>(std::move(d), b.second);
  }
  friend bool operator==(const TxDescContent&, const TxDescContent&) = default;
};

struct TxBodyContent;
namespace standard_objects {
struct TxBodyContent : pb::DataBytesMessage {
  static ZarvyResult<TxBodyContent> try_from(const ::vesk_base::TxBodyContent& c);
};
}  // namespace standard_objects

struct TxBodyContent {
  Bytes data;
  static constexpr uint8_t format() { return 1; }
  ZarvyResult<size_t> raw_measure(Purpose p = std::nullopt) const;
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p = std::nullopt) const;
  static DecodeResult<TxBodyContent> raw_decode(ByteSpan buf);
  static ZarvyResult<TxBodyContent> try_from(standard_objects::TxBodyContent&& m);
  friend bool operator==(const TxBodyContent&, const TxBodyContent&) = default;
};

using TxType = NamedObjType<TxDescContent<TxBody>, TxBodyContent>;
using TxDesc = NamedObjectDesc<TxDescContent<TxBody>>;
using Tx = NamedObjectBase<TxType>;

extern template struct TxDescContent<TxBody>;
VESK_EXTERN_OBJECT_TYPE(TxType);

}  // namespace vesk_base
