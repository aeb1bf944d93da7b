#include "vesk_base/objects/object_id.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "vesk_base/base/base36.h"
#include "vesk_base/base/base58.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"
#include "vesk_base/codec/serde_codec.h"

namespace vesk_base {
namespace {

constexpr std::string_view kTarget = "vesk_base::objects::object_id";

ObjectId from_32(const uint8_t* p) {
  ObjectId::Array a;
  std::copy(p, p + ObjectId::kLen, a.begin());
  return ObjectId(a);
}

}  // namespace

ZarvyResult<ObjectId> ObjectId::clone_from_slice(ByteSpan bytes) {
  if (bytes.size() != kLen) {
    static LogLimiter limiter;
    return limited_error(limiter, kTarget, ZarvyErrorCode::InvalidData,
                         fmt::format("invalid buf len for ObjectId: len={}", bytes.size()));
  }
  return from_32(bytes.data());
}

ZarvyResult<ObjectId> ObjectId::try_from(const Bytes& bytes) {
  if (bytes.size() != kLen) {
    static LogLimiter limiter;
    return limited_error(limiter, kTarget, ZarvyErrorCode::InvalidData,
                         fmt::format("ObjectId expected bytes of length {} but it was {}", kLen, bytes.size()));
  }
  return from_32(bytes.data());
}

ZarvyResult<ObjectId> ObjectId::from_protobuf(const Bytes& bytes) {
  if (bytes.size() != kLen) {
    return ZarvyError(ZarvyErrorCode::InvalidParam,
                      fmt::format("try convert from vec<u8> to named object id failed, invalid len {}", bytes.size()));
  }
  return from_32(bytes.data());
}

std::string ObjectId::to_string() const {
  std::array<char, base58_max_encoded_len(kLen)> buf;
  return std::string(buf.data(), base58_encode_to(bytes_, buf));
}

std::string ObjectId::to_base36() const { return vesk_base::to_base36(bytes_); }

ZarvyResult<ObjectId> ObjectId::from_str(std::string_view text) {
  return text.size() == 49 || text.size() == 50 ? from_base36(text) : from_base58(text);
}

ZarvyResult<ObjectId> ObjectId::from_base58(std::string_view text) {
  std::array<uint8_t, kBase58MaxDecodedBytes> buf;
  auto n = base58_decode_to(text, buf);
  if (!n) {
    return logged_error(kTarget, ZarvyErrorCode::InvalidFormat,
                        fmt::format("convert base58 str to object id failed, str={}, {}", text, n.error().msg()));
  }
  if (*n != kLen) {
    return ZarvyError(ZarvyErrorCode::InvalidFormat,
                      fmt::format("convert base58 str to object id failed, len unmatch: str={}", text));
  }
  return from_32(buf.data());
}

ZarvyResult<ObjectId> ObjectId::from_base36(std::string_view text) {
  VESK_TRY(Bytes bytes, vesk_base::from_base36(text));
  if (bytes.size() != kLen) {
    return ZarvyError(ZarvyErrorCode::InvalidFormat,
                      fmt::format("convert base36 str to object id failed, len unmatch: str={}", text));
  }
  return from_32(bytes.data());
}

namespace {

template <class BasicJson>
ObjectId object_id_from_json(const BasicJson& j) {
  if (!j.is_string()) {
    throw BasicJson::type_error::create(302, fmt::format("invalid type: {}, expected an ObjectId", j.type_name()), &j);
  }
  auto r = ObjectId::from_str(j.template get_ref<const typename BasicJson::string_t&>());
  if (!r) throw BasicJson::other_error::create(501, r.error().to_string(), &j);
  return *r;
}

template <class BasicJson>
ObjectId string_value_from_json(const BasicJson& j, objects_internal::ParseIdFn parse) {
  using Visitor = TStringVisitor<ObjectId>;
  if (!j.is_string()) {
    throw BasicJson::type_error::create(
        302, fmt::format("invalid type: {}, expected {}", j.type_name(), Visitor::kExpecting), &j);
  }
  const auto& s = j.template get_ref<const typename BasicJson::string_t&>();
  auto r = parse(s);
  if (!r) throw BasicJson::other_error::create(501, Visitor::invalid_value_text(s, r.error()), &j);
  return *r;
}

}  // namespace

void to_json(nlohmann::json& j, const ObjectId& v) { j = v.to_string(); }
void to_json(nlohmann::ordered_json& j, const ObjectId& v) { j = v.to_string(); }
void from_json(const nlohmann::json& j, ObjectId& v) { v = object_id_from_json(j); }
void from_json(const nlohmann::ordered_json& j, ObjectId& v) { v = object_id_from_json(j); }

ObjectId objects_internal::id_string_value_from_json(const nlohmann::json& j, ParseIdFn parse) {
  return string_value_from_json(j, parse);
}
ObjectId objects_internal::id_string_value_from_json(const nlohmann::ordered_json& j, ParseIdFn parse) {
  return string_value_from_json(j, parse);
}

}  // namespace vesk_base
