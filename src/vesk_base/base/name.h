// The chain service's name records: what a name points to, its user data, its sub-records and
// its owner, with their binary forms.
//
//   NameInfo info;
//   info.record = NameRecord{NameLink::ip_target(*IpAddr::parse("1.2.3.4")), "data"};
//   VESK_TRY(size_t n, raw_measure(info));
//   ...
//   VESK_TRY(auto decoded, raw_decode<NameInfo>(bytes));
//
// A link is its tag (variable-size integer) and the payload; a record is its link then its
// data text; an info is its sub-record map, its record and its optional owner id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "vesk_base/base/ip_addr.h"
#include "vesk_base/codec/raw/raw_codec.h"
#include "vesk_base/codec/raw/raw_types.h"
#include "vesk_base/objects/object_id.h"

namespace vesk_base {

// What a name points to: an object, a text, or an IP address; the alternative's index is its
// tag on the wire.
class NameLink {
 public:
  enum class Kind : uint8_t { ObjectTarget = 0, TextTarget = 1, IpTarget = 2 };
  using Target = std::variant<ObjectId, std::string, IpAddr>;

  NameLink() = default;  // an object target with the zero id
  explicit NameLink(Target target) : target_(std::move(target)) {}
  static NameLink object_target(ObjectId id) { return NameLink(Target(std::in_place_index<0>, id)); }
  static NameLink text_target(std::string text) { return NameLink(Target(std::in_place_index<1>, std::move(text))); }
  static NameLink ip_target(IpAddr ip) { return NameLink(Target(std::in_place_index<2>, ip)); }

  Kind kind() const { return static_cast<Kind>(target_.index()); }
  const Target& target() const { return target_; }

  ZarvyResult<size_t> raw_measure(Purpose p = std::nullopt) const;
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p = std::nullopt) const;
  static DecodeResult<NameLink> raw_decode(ByteSpan buf);
  static constexpr std::optional<size_t> raw_min_bytes() { return 3; }  // tag + empty text

  friend bool operator==(const NameLink&, const NameLink&) = default;

 private:
  Target target_;
};

struct NameRecord {
  NameLink link;
  std::string record_data;  // free-form data stored with the name

  ZarvyResult<size_t> raw_measure(Purpose p = std::nullopt) const;
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p = std::nullopt) const;
  static DecodeResult<NameRecord> raw_decode(ByteSpan buf);
  static constexpr std::optional<size_t> raw_min_bytes() { return 5; }

  friend bool operator==(const NameRecord&, const NameRecord&) = default;
};

struct NameInfo {
  std::unordered_map<std::string, NameRecord> sub_records;  // written in ascending key order
  NameRecord record;
  std::optional<ObjectId> owner;

  ZarvyResult<size_t> raw_measure(Purpose p = std::nullopt) const;
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p = std::nullopt) const;
  static DecodeResult<NameInfo> raw_decode(ByteSpan buf);
  static constexpr std::optional<size_t> raw_min_bytes() { return 7; }

  friend bool operator==(const NameInfo&, const NameInfo&) = default;
};

// A name's state as the chain service reports it. The system stores and passes it on without
// interpreting it, so the values carry only their numbers.
enum class NameState : uint8_t { State0 = 0, State1 = 1, State2 = 2, State3 = 3, State4 = 4, State5 = 5 };

// The value as the variable-size integer (one byte); above 5 is NotSupport.
template <>
struct RawCodec<NameState> {
  static ZarvyResult<size_t> raw_measure(NameState, Purpose) { return size_t{1}; }
  static ZarvyResult<MutByteSpan> raw_encode(NameState s, MutByteSpan buf, Purpose p);
  static DecodeResult<NameState> raw_decode(ByteSpan buf);
};
template <>
struct RawFixedBytes<NameState> {
  static constexpr std::optional<size_t> raw_bytes() { return 1; }
  static constexpr std::optional<size_t> raw_min_bytes() { return 1; }
};

}  // namespace vesk_base
