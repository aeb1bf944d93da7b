#include "vesk_base/objects/typeless.h"

#include <cstring>

#include <fmt/format.h>

#include "vesk_base/base/logged_error.h"
#include "vesk_base/crypto/hash.h"
#include "vesk_base/objects/object_id_builder.h"

namespace vesk_base {

template class ObjectMutBody<TypelessObjectBodyContent, TypelessObjectType<CoreTypeMark>>;
template class ObjectMutBody<TypelessObjectBodyContent, TypelessObjectType<DecAppTypeMark>>;
template class NamedObjectBase<TypelessObjectType<CoreTypeMark>>;
template class NamedObjectBase<TypelessObjectType<DecAppTypeMark>>;

namespace {
constexpr const char* kTarget = "vesk_base::objects::object_typeless";
constexpr uint8_t kKeySingle = 1;
constexpr uint8_t kKeyMN = 2;

using Links = std::vector<ObjectLink>;
}  // namespace

#define VESK_TL_ENC(decl, expr, step) \
  VESK_OBJ_TRY_PLAIN(decl, expr, kTarget, "TypelessObjectDesc::raw_encode_with_context/" step " error:")
#define VESK_TL_DEC(decl, expr, step) \
  VESK_OBJ_TRY_PLAIN(decl, expr, kTarget, "TypelessObjectDesc::raw_decode_with_context/" step " error:")
#define VESK_TL_MEASURE(decl, expr, step) \
  VESK_OBJ_TRY_PLAIN(decl, expr, kTarget, "TypelessObjectDesc::raw_measure_with_context/" step " error:")

ZarvyResult<MutByteSpan> TypelessObjectBodyContent::raw_encode(MutByteSpan buf, Purpose) const {
  if (buf.size() < data.size()) return ZarvyError(ZarvyErrorCode::OutOfLimit, "not enough buffer for typeless body");
  if (!data.empty()) std::memcpy(buf.data(), data.data(), data.size());
  return buf.subspan(data.size());
}

ZarvyResult<size_t> TypelessObjectDesc::raw_measure_with_context(NamedObjectContext& ctx, Purpose p) const {
  size_t n = 0;
  if (dec_id) ctx.with_dec_id(), n += 32;
  if (ref_objects) {
    ctx.with_ref_objects();
    VESK_TL_MEASURE(size_t r, RawCodec<Links>::raw_measure(*ref_objects, p), "ref_objects");
    n += r;
  }
  if (prev) ctx.with_prev(), n += 32;
  if (create_timestamp) ctx.with_create_timestamp(), n += 32;
  if (create_time) ctx.with_create_time(), n += 8;
  if (expired_time) ctx.with_expired_time(), n += 8;
  if (owner) ctx.with_owner(), n += 32;
  if (area) ctx.with_area(), n += 5;
  if (author) ctx.with_author(), n += 32;
  if (public_key) {
    ctx.with_public_key();
    if (const PublicKey* k = public_key->single()) {
      VESK_TL_MEASURE(size_t s, k->raw_measure(p), "single_public_key");
      n += 1 + s;
    } else {
      VESK_TL_MEASURE(size_t s, RawCodec<std::vector<PublicKey>>::raw_measure(public_key->mn()->keys, p),
                      "mn_public_key");
      n += 2 + s;
    }
  }
  return n + 4 + desc_content.size();
}

ZarvyResult<MutByteSpan> TypelessObjectDesc::raw_encode_with_context(MutByteSpan buf, const NamedObjectContext&,
                                                                     Purpose p) const {
  MutByteSpan rest = buf;
  if (dec_id) { VESK_TL_ENC(rest, dec_id->raw_encode(rest, p), "dec_id"); }
  if (ref_objects) { VESK_TL_ENC(rest, RawCodec<Links>::raw_encode(*ref_objects, rest, p), "ref_objects"); }
  if (prev) { VESK_TL_ENC(rest, prev->raw_encode(rest, p), "prev"); }
  if (create_timestamp) { VESK_TL_ENC(rest, create_timestamp->raw_encode(rest, p), "create_timestamp"); }
  if (create_time) { VESK_TL_ENC(rest, RawCodec<uint64_t>::raw_encode(*create_time, rest, p), "create_time"); }
  if (expired_time) { VESK_TL_ENC(rest, RawCodec<uint64_t>::raw_encode(*expired_time, rest, p), "expired_time"); }
  if (owner) { VESK_TL_ENC(rest, owner->raw_encode(rest, p), "owner"); }
  if (area) { VESK_TL_ENC(rest, area->raw_encode(rest, p), "area"); }
  if (author) { VESK_TL_ENC(rest, author->raw_encode(rest, p), "author"); }
  if (public_key) {
    if (const PublicKey* k = public_key->single()) {
      VESK_TL_ENC(rest, RawCodec<uint8_t>::raw_encode(kKeySingle, rest, p), "key_flag_single");
      VESK_TL_ENC(rest, k->raw_encode(rest, p), "single_public_key");
    } else {
      VESK_TL_ENC(rest, RawCodec<uint8_t>::raw_encode(kKeyMN, rest, p), "key_flag_mn");
      VESK_TL_ENC(rest, RawCodec<uint8_t>::raw_encode(public_key->mn()->threshold, rest, p), "mn_public_key");
      VESK_TL_ENC(rest, RawCodec<std::vector<PublicKey>>::raw_encode(public_key->mn()->keys, rest, p),
                  "mn_public_key");
    }
  }
  VESK_OBJ_TRY(rest, RawCodec<uint8_t>::raw_encode(version, rest, p), kTarget,
               "TypelessObjectDesc::raw_encode_with_context/version error:", obj_type);
  VESK_OBJ_TRY(rest, RawCodec<uint8_t>::raw_encode(format, rest, p), kTarget,
               "TypelessObjectDesc::raw_encode_with_context/format error:", obj_type);
  VESK_TL_ENC(rest, RawCodec<uint16_t>::raw_encode(static_cast<uint16_t>(desc_content.size()), rest, p),
              "desc_content_len");
  if (rest.size() < desc_content.size()) return ZarvyError(ZarvyErrorCode::OutOfLimit, "not enough buffer for desc_content");
  if (!desc_content.empty()) std::memcpy(rest.data(), desc_content.data(), desc_content.size());
  return rest.subspan(desc_content.size());
}

DecodeResult<TypelessObjectDesc> TypelessObjectDesc::raw_decode_with_context(ByteSpan buf,
                                                                           const NamedObjectContext& ctx) {
  TypelessObjectDesc d;
  d.obj_type = ctx.obj_type();
  ByteSpan rest = buf;
  using objects_internal::DescField;
  VESK_TRY(objects_internal::read_desc_fields(ctx, [&](auto field) -> ZarvyResult<void> {
    constexpr DescField f = decltype(field)::value;
    if constexpr (f == DescField::DecId) {
      VESK_TL_DEC(auto r, ObjectId::raw_decode(rest), "dec_id");
      d.dec_id = r.first, rest = r.second;
    } else if constexpr (f == DescField::RefObjects) {
      VESK_TL_DEC(auto r, RawCodec<Links>::raw_decode(rest), "ref_objects");
      d.ref_objects = std::move(r.first), rest = r.second;
    } else if constexpr (f == DescField::Prev) {
      VESK_TL_DEC(auto r, ObjectId::raw_decode(rest), "prev");
      d.prev = r.first, rest = r.second;
    } else if constexpr (f == DescField::CreateTimestamp) {
      VESK_TL_DEC(auto r, HashValue::raw_decode(rest), "create_timestamp");
      d.create_timestamp = r.first, rest = r.second;
    } else if constexpr (f == DescField::CreateTime) {
      VESK_TL_DEC(auto r, RawCodec<uint64_t>::raw_decode(rest), "create_time");
      d.create_time = r.first, rest = r.second;
    } else if constexpr (f == DescField::ExpiredTime) {
      VESK_TL_DEC(auto r, RawCodec<uint64_t>::raw_decode(rest), "expired_time");
      d.expired_time = r.first, rest = r.second;
    } else if constexpr (f == DescField::Owner) {
      VESK_TL_DEC(auto r, ObjectId::raw_decode(rest), "owner");
      d.owner = r.first, rest = r.second;
    } else if constexpr (f == DescField::Area) {
      VESK_TL_DEC(auto r, Area::raw_decode(rest), "area");
      d.area = r.first, rest = r.second;
    } else if constexpr (f == DescField::Author) {
      VESK_TL_DEC(auto r, ObjectId::raw_decode(rest), "author");
      d.author = r.first, rest = r.second;
    } else {
      static_assert(f == DescField::PublicKey);
      VESK_TL_DEC(auto kt, RawCodec<uint8_t>::raw_decode(rest), "key_type");
      if (kt.first == kKeySingle) {
        VESK_TL_DEC(auto k, PublicKey::raw_decode(kt.second), "single_public_key");
        d.public_key = PublicKeyValue(std::move(k.first)), rest = k.second;
      } else if (kt.first == kKeyMN) {
        VESK_TL_DEC(auto th, RawCodec<uint8_t>::raw_decode(kt.second), "mn_public_key");
        VESK_TL_DEC(auto keys, RawCodec<std::vector<PublicKey>>::raw_decode(th.second), "mn_public_key");
        d.public_key = PublicKeyValue(MNPublicKey{th.first, std::move(keys.first)}), rest = keys.second;
      } else {
        ZarvyError e(ZarvyErrorCode::NotSupport,
                     fmt::format("file:{} line:{} NotSupport", __FILE__, __LINE__));
        report_plain_failure(kTarget, "TypelessObjectDesc::raw_decode_with_context/key_type error:", e);
        return e;
      }
    }
    return {};
  }));
  if (ctx.has_ext()) {
    VESK_OBJ_TRY(auto len, RawCodec<uint16_t>::raw_decode(rest), kTarget, "NamedObjectDesc<T>::raw_decode/ext error:",
                 d.obj_type);
    static LogLimiter ext_limiter;
    limited_line(ext_limiter, kTarget, fmt::format("read unknown ext content! len={},  obj_type:{}", len.first, d.obj_type),
                 log::Level::Warn);
    if (len.first > len.second.size()) {
      std::string msg = fmt::format("read unknown ext content but extend buffer limit, obj_type:{}, len={}, buf={}",
                                    d.obj_type, len.first, len.second.size());
      static LogLimiter limiter;
      return limited_error(limiter, kTarget, ZarvyErrorCode::OutOfLimit, std::move(msg));
    }
    rest = len.second.subspan(len.first);
  }
  VESK_OBJ_TRY(auto ver, RawCodec<uint8_t>::raw_decode(rest), kTarget, "TypelessObjectDesc::raw_decode/version error:",
               d.obj_type);
  VESK_OBJ_TRY(auto fmt_, RawCodec<uint8_t>::raw_decode(ver.second), kTarget,
               "TypelessObjectDesc::raw_decode/format error:", d.obj_type);
  VESK_TL_DEC(auto len, RawCodec<uint16_t>::raw_decode(fmt_.second), "desc_content_len");
  if (len.first > len.second.size()) {
    static LogLimiter limiter;
    limited_line(limiter, kTarget, "TypelessObjectDesc::raw_decode_with_context/desc_content_len overflow");
    return ZarvyError(ZarvyErrorCode::InvalidData);
  }
  d.version = ver.first;
  d.format = fmt_.first;
  d.desc_content_len = len.first;
  d.desc_content.assign(len.second.begin(), len.second.begin() + len.first);
  return std::pair<TypelessObjectDesc, ByteSpan>(std::move(d), len.second.subspan(len.first));
}

ZarvyResult<Bytes> TypelessObjectDesc::raw_hash_encode() const {
  constexpr EncodePurpose kHash = EncodePurpose::Hash;
  NamedObjectContext ctx(obj_type, 0);
  VESK_OBJ_TRY(size_t n, raw_measure_with_context(ctx, kHash), kTarget,
               "NamedObjectDesc<T>::raw_hash_encode/raw_measure_with_context error:", obj_type);
  Bytes out(n + NamedObjectContext::kEncodedSize);
  VESK_OBJ_TRY(MutByteSpan rest, ctx.raw_encode(out, kHash), kTarget,
               "TypelessObjectDesc::raw_hash_encode/ctx.raw_encode error:", obj_type);
  VESK_OBJ_TRY(MutByteSpan left, raw_encode_with_context(rest, ctx, kHash), kTarget,
               "NamedObjectDesc<T>::raw_hash_encode/self.raw_encode_with_context error:", obj_type);
  // A measure that disagrees with its encode would hash unwritten bytes: refuse it.
  if (!left.empty()) {
    return ZarvyError(ZarvyErrorCode::Failed,
                      fmt::format("typeless description hash encode left {} bytes unwritten", left.size()));
  }
  return out;
}

ZarvyResult<HashValue> TypelessObjectDesc::raw_hash_value() const {
  VESK_TRY(Bytes bytes, raw_hash_encode());
  return hash_data(bytes);
}

ZarvyResult<ObjectId> TypelessObjectDesc::calculate_id() const {
  VESK_TRY(HashValue digest, raw_hash_value());
  ObjectIdBuilder b;
  b.obj_type = obj_type;
  b.area = area;
  b.has_owner = owner.has_value();
  b.has_single_key = public_key && public_key->is_single();
  b.has_mn_key = public_key && public_key->is_mn();
  return b.build(digest);
}

}  // namespace vesk_base
