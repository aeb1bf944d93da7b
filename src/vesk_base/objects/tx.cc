/*
 * Turns transaction descriptions and bodies into bytes and back. The encoders write at the front
 * of a buffer and return the unwritten rest, the decoders return a value with the unread rest, and
 * the head functions chain them so that one field starts where the last ended. Callers and coin
 * ids start with a tag equal to their variant index, so the order of the alternatives is part of
 * the format. The transaction body carries a length prefix, while the body content goes through a
 * protobuf message. Short buffers and unknown tags come back as error results.
 */
#include "vesk_base/objects/tx.h"

#include <cstring>

#include <fmt/format.h>

#include "vesk_base/codec/protobuf/protobuf_helper.h"

namespace vesk_base {

template struct TxDescContent<TxBody>;
VESK_INSTANTIATE_OBJECT_TYPE(TxType);

namespace {
using Codec = ProtobufCodecHelper<TxBodyContent, standard_objects::TxBodyContent>;

// The caller passes its own __LINE__, so the message points at the branch that refused the input;
// read in here, it would name this helper each time.
ZarvyError not_support(int line) {
  return ZarvyError(ZarvyErrorCode::NotSupport, fmt::format("file:{} line:{} NotSupport", __FILE__, line));
}
ZarvyError short_u8() { return ZarvyError(ZarvyErrorCode::OutOfLimit, "not enough buffer for u8"); }

template <size_t I>
DecodeResult<TxCaller> decode_desc(ByteSpan buf) {
  using D = std::variant_alternative_t<I, TxCaller::Value>;
  // Taken from the result in place: a local copy of the pair makes g++ 12 see its optional
  // members as possibly unset.
  auto d = D::raw_decode(buf);
  if (!d.has_value()) return std::move(d).error();
  return std::pair<TxCaller, ByteSpan>(TxCaller(TxCaller::Value(std::in_place_index<I>, std::move(d->first))), d->second);
}
}  // namespace

// ---- TxCaller ---------------------------------------------------------------------------------

ZarvyResult<ObjectId> TxCaller::caller_id() const {
  // Alternatives 0 to 3 are descriptions whose id is calculated on request; 4 and 5 already hold
  // an id and return it as it is.
  switch (v_.index()) {
    case 0: return std::get<0>(v_).calculate_id();
    case 1: return std::get<1>(v_).calculate_id();
    case 2: return std::get<2>(v_).calculate_id();
    case 3: return std::get<3>(v_).calculate_id();
    case 4: return std::get<4>(v_);
    default: return std::get<5>(v_);
  }
}

ZarvyResult<size_t> TxCaller::raw_measure(Purpose p) const {
  return std::visit([p](const auto& v) -> ZarvyResult<size_t> {
    VESK_TRY(size_t n, RawCodec<std::decay_t<decltype(v)>>::raw_measure(v, p));
    // The 1 is the tag byte that raw_encode puts before the value.
    return 1 + n;
  }, v_);
}

ZarvyResult<MutByteSpan> TxCaller::raw_encode(MutByteSpan buf, Purpose p) const {
  // Must come before buf[0] and subspan(1), both undefined on an empty span.
  if (buf.empty()) return short_u8();
  buf[0] = static_cast<uint8_t>(v_.index());
  return std::visit([&](const auto& v) { return RawCodec<std::decay_t<decltype(v)>>::raw_encode(v, buf.subspan(1), p); },
                    v_);
}

DecodeResult<TxCaller> TxCaller::raw_decode(ByteSpan buf) {
  // raw_encode writes the tag as a plain byte, so the round trip relies on USize reading the small
  // values 0 to 5 from one byte.
  VESK_TRY(auto tag, USize::raw_decode(buf));
  const size_t t = tag.first.value();
  switch (t) {
    case 0: return decode_desc<0>(tag.second);
    case 1: return decode_desc<1>(tag.second);
    case 2: return decode_desc<2>(tag.second);
    case 3: return decode_desc<3>(tag.second);
    case 4:
    case 5: {
      // Both kinds are stored as a bare id, so only the tag tells a miner from an ordinary id.
      VESK_TRY(auto id, ObjectId::raw_decode(tag.second));
      return std::pair<TxCaller, ByteSpan>(t == 4 ? TxCaller::miner(id.first) : TxCaller::id(id.first), id.second);
    }
    default:
      return not_support(__LINE__);
  }
}

// ---- CoinTokenId ------------------------------------------------------------------------------

ZarvyResult<size_t> CoinTokenId::raw_measure(Purpose) const { return size_t{v.index() == 0 ? 2u : 33u}; }

ZarvyResult<MutByteSpan> CoinTokenId::raw_encode(MutByteSpan buf, Purpose p) const {
  if (buf.empty()) return short_u8();
  // The tag decides the total length: a coin takes 1 + 1 = 2 bytes, a token id 1 + 32 = 33, as
  // raw_measure reports.
  buf[0] = static_cast<uint8_t>(v.index());
  if (const auto* coin = std::get_if<0>(&v)) return RawCodec<uint8_t>::raw_encode(*coin, buf.subspan(1), p);
  return std::get<1>(v).raw_encode(buf.subspan(1), p);
}

DecodeResult<CoinTokenId> CoinTokenId::raw_decode(ByteSpan buf) {
  VESK_TRY(auto tag, USize::raw_decode(buf));
  if (tag.first.value() == 0) {
    // The tag may have used up the input, so the coin byte needs its own test.
    if (tag.second.empty()) return short_u8();
    return std::pair<CoinTokenId, ByteSpan>(CoinTokenId{tag.second[0]}, tag.second.subspan(1));
  }
  if (tag.first.value() == 1) {
    VESK_TRY(auto id, ObjectId::raw_decode(tag.second));
    return std::pair<CoinTokenId, ByteSpan>(CoinTokenId{id.first}, id.second);
  }
  return not_support(__LINE__);
}

// ---- TxBody and the description head ------------------------------------------------------------

ZarvyResult<size_t> TxBody::raw_measure(Purpose) const { return VarSizeHelper::width(body.size()) + body.size(); }

ZarvyResult<MutByteSpan> TxBody::raw_encode(MutByteSpan buf, Purpose p) const {
  // The prefix goes out before the room for the body is known, so a failure below leaves it in the
  // buffer.
  VESK_TRY(MutByteSpan rest, USize(body.size()).raw_encode(buf, p));
  if (rest.size() < body.size()) {
    return ZarvyError(ZarvyErrorCode::OutOfLimit,
                      fmt::format("not enough buffer for TxBody, except={}, got={}", body.size(), rest.size()));
  }
  if (!body.empty()) std::memcpy(rest.data(), body.data(), body.size());
  return rest.subspan(body.size());
}

DecodeResult<TxBody> TxBody::raw_decode(ByteSpan buf) {
  VESK_TRY(auto len, USize::raw_decode(buf));
  const size_t n = len.first.value();
  // n comes from the input and is checked before it is used for iterator arithmetic and the copy.
  // A prefix of 10 with 4 bytes left is refused; a prefix of 0 gives an empty body.
  if (n > len.second.size()) {
    return ZarvyError(ZarvyErrorCode::OutOfLimit,
                      fmt::format("not enough buffer for TxBody, except={}, got={}", n, len.second.size()));
  }
  return std::pair<TxBody, ByteSpan>(TxBody{Bytes(len.second.begin(), len.second.begin() + static_cast<ptrdiff_t>(n))},
                                     len.second.subspan(n));
}

namespace objects_internal {

// The order here is the layout decode_head reads, so the two must change together. The first error
// ends the chain, with the earlier fields already written to buf.
ZarvyResult<MutByteSpan> encode_head(int64_t nonce, const TxCaller& caller, uint8_t gas_coin_id, uint16_t gas_price,
                                     uint32_t max_fee, MutByteSpan buf, Purpose p) {
  VESK_TRY(MutByteSpan rest, RawCodec<int64_t>::raw_encode(nonce, buf, p));
  VESK_TRY(rest, caller.raw_encode(rest, p));
  VESK_TRY(rest, RawCodec<uint8_t>::raw_encode(gas_coin_id, rest, p));
  VESK_TRY(rest, RawCodec<uint16_t>::raw_encode(gas_price, rest, p));
  VESK_TRY(rest, RawCodec<uint32_t>::raw_encode(max_fee, rest, p));
  return RawCodec<uint8_t>::raw_encode(0, rest, p);  // the condition, always absent
}

DecodeResult<Head> decode_head(ByteSpan buf) {
  VESK_TRY(auto nonce, RawCodec<int64_t>::raw_decode(buf));
  VESK_TRY(auto caller, TxCaller::raw_decode(nonce.second));
  VESK_TRY(auto coin, RawCodec<uint8_t>::raw_decode(caller.second));
  VESK_TRY(auto price, RawCodec<uint16_t>::raw_decode(coin.second));
  VESK_TRY(auto fee, RawCodec<uint32_t>::raw_decode(price.second));
  VESK_TRY(auto cond, RawCodec<uint8_t>::raw_decode(fee.second));
  // 1 announces a condition, which is not decoded here; going on would leave its bytes to be read
  // as whatever follows the head.
  if (cond.first == 1) return ZarvyError(ZarvyErrorCode::NotImplement, "not implemented");
  return std::pair<Head, ByteSpan>(Head{nonce.first, std::move(caller.first), coin.first, price.first, fee.first},
                                   cond.second);
}

}  // namespace objects_internal

// ---- TxBodyContent ----------------------------------------------------------------------------

namespace standard_objects {
// Copies data, since the source is const and stays with the caller.
ZarvyResult<TxBodyContent> TxBodyContent::try_from(const ::vesk_base::TxBodyContent& c) {
  TxBodyContent m;
  m.data = c.data;
  return m;
}
}  // namespace standard_objects

// The purpose is dropped, so it has no influence on the size or bytes of a body content.
ZarvyResult<size_t> TxBodyContent::raw_measure(Purpose) const { return Codec::raw_measure(*this); }
ZarvyResult<MutByteSpan> TxBodyContent::raw_encode(MutByteSpan buf, Purpose) const {
  return Codec::raw_encode(*this, buf);
}
DecodeResult<TxBodyContent> TxBodyContent::raw_decode(ByteSpan buf) { return Codec::raw_decode(buf); }
// Takes the message as an rvalue and moves data out, which spares a second copy of the payload.
ZarvyResult<TxBodyContent> TxBodyContent::try_from(standard_objects::TxBodyContent&& m) {
  return TxBodyContent{std::move(m.data)};
}

}  // namespace vesk_base
