// The merge context of one package box: the later packages of a box leave out the shared
// fields (sequence, devices, send time, key, result) whose values the box already carried, and
// the receiver fills them back in from what it recorded.
//
//   MergeEncode enc(nullptr);                    // a box's first package
//   first.encode(buf, enc); enc.to_other();      // every later package compares with it
//   MergeDecode dec;                             // the receiving side mirrors it
//
// Each shared name has one value type throughout: TempSeq for "sequence" and "seq" (two names
// that never merge with each other), DeviceId for the four id names, u64 for "send_time",
// Device for "device_desc" and "to_peer_info" (equal when their device ids are), AesKey for
// "mix_key", u8 for "result".
//
// Both sides record every value a package carries, so a later package is always compared with,
// and filled from, the most recent value under its name: the encoder never leaves out a value
// that the decoder would fill with another one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "vesk_base/base/fatal.h"
#include "vesk_base/crypto/aes.h"
#include "vesk_base/objects/device.h"
#include "vesk_wuq/types/types.h"

namespace vesk_wuq::protocol {

using vesk_base::Device;
using vesk_base::DeviceId;

enum class SharedName : uint8_t {
  Sequence,
  Seq,
  ToDeviceId,
  FromDeviceId,
  SnDeviceId,
  SnPeerId,
  SendTime,
  DeviceDesc,
  ToPeerInfo,
  MixKey,
  Result,
};

// The wire name ("sequence", "to_device_id", ...), used in the "no merged" failure.
std::string_view to_string(SharedName n);

namespace protocol_internal {
[[noreturn]] void fatal_wrong_slot(SharedName n);
}  // namespace protocol_internal

// One optional value per shared name. `DeviceV` is what a device name holds: the whole Device
// for values that are written or handed out, the device id alone where only equality matters.
template <class DeviceV>
struct SharedValues {
  std::optional<TempSeq> sequence, seq;
  std::optional<DeviceId> to_device_id, from_device_id, sn_device_id, sn_peer_id;
  std::optional<uint64_t> send_time;
  std::optional<DeviceV> device_desc, to_peer_info;
  std::optional<AesKey> mix_key;
  std::optional<uint8_t> result;

  // The slot of a name, typed. A name asked for with another type is a programming error.
  template <class V>
  std::optional<V>& slot(SharedName n);
  template <class V>
  const std::optional<V>& slot(SharedName n) const {
    return const_cast<SharedValues*>(this)->template slot<V>(n);
  }
  template <class V>
  void insert(SharedName n, V v) {
    slot<V>(n) = std::move(v);
  }
  template <class V>
  const V* get(SharedName n) const {
    const auto& s = slot<V>(n);
    return s ? &*s : nullptr;
  }
  size_t len() const {
    return sequence.has_value() + seq.has_value() + to_device_id.has_value() + from_device_id.has_value() +
           sn_device_id.has_value() + sn_peer_id.has_value() + send_time.has_value() +
           device_desc.has_value() + to_peer_info.has_value() + mix_key.has_value() + result.has_value();
  }
  friend bool operator==(const SharedValues&, const SharedValues&) = default;
};

template <class DeviceV>
template <class V>
std::optional<V>& SharedValues<DeviceV>::slot(SharedName n) {
  using protocol_internal::fatal_wrong_slot;
  if constexpr (std::is_same_v<V, TempSeq>) {
    if (n == SharedName::Sequence) return sequence;
    if (n == SharedName::Seq) return seq;
  } else if constexpr (std::is_same_v<V, DeviceId>) {
    if (n == SharedName::ToDeviceId) return to_device_id;
    if (n == SharedName::FromDeviceId) return from_device_id;
    if (n == SharedName::SnDeviceId) return sn_device_id;
    if (n == SharedName::SnPeerId) return sn_peer_id;
  } else if constexpr (std::is_same_v<V, uint64_t>) {
    if (n == SharedName::SendTime) return send_time;
  } else if constexpr (std::is_same_v<V, DeviceV>) {
    if (n == SharedName::DeviceDesc) return device_desc;
    if (n == SharedName::ToPeerInfo) return to_peer_info;
  } else if constexpr (std::is_same_v<V, AesKey>) {
    if (n == SharedName::MixKey) return mix_key;
  } else if constexpr (std::is_same_v<V, uint8_t>) {
    if (n == SharedName::Result) return result;
  }
  fatal_wrong_slot(n);
}

// Shared values owned whole: the fixed values of a box's settings, the prefilled values of a
// super-node call, and what a decoder has recorded.
using FixedValues = SharedValues<Device>;

// A device as the encoder records it: only its id is ever compared.
struct RecordedDevice {
  DeviceId id;
  friend bool operator==(const RecordedDevice&, const RecordedDevice&) = default;
};

// The encode side of one box. First: nothing may be left out. Other: a value equal to the one
// recorded under its name is left out. Either way every value written is recorded.
class MergeEncode {
 public:
  // The context of a box's first package; `fixed` (may be null) stands in for the packages'
  // own values of the names it holds and must outlive the context.
  explicit MergeEncode(const FixedValues* fixed = nullptr) : fixed_(fixed) {}
  // An Other context whose record starts as `map` (a super-node call's values).
  static MergeEncode prefilled(const FixedValues& map, const FixedValues* fixed);

  // After the first package: later packages may leave out what the record holds.
  void to_other() { first_ = false; }
  bool is_first() const { return first_; }
  const FixedValues* fixed() const { return fixed_; }

  // Whether the package may leave out `v` under `n`; when not, `v` is recorded.
  template <class V>
  bool check_name(SharedName n, const V& v) {
    auto& slot = record_.slot<V>(n);
    if (!first_ && slot && *slot == v) return true;
    slot = v;
    return false;
  }
  // The same for a device, known by its id; nullopt (an id that cannot be computed) never
  // merges and clears the record, since the receiver then holds a device nothing equals.
  bool check_device(SharedName n, const std::optional<DeviceId>& id);

 private:
  bool first_ = true;
  SharedValues<RecordedDevice> record_;
  const FixedValues* fixed_;
};

// The decode side of one box. First: nothing is taken from the record. Other: a field left out
// takes the value recorded under its name.
class MergeDecode {
 public:
  MergeDecode() = default;
  // An Other context over `map`: a super-node call's values for the packages of its payload.
  static MergeDecode prefilled(FixedValues map) {
    MergeDecode d;
    d.first_ = false;
    d.values_ = std::move(map);
    return d;
  }

  void to_other() { first_ = false; }
  bool is_first() const { return first_; }

  template <class V>
  void set(SharedName n, const V& v) {
    values_.slot<V>(n) = v;
  }
  // The recorded value, or null (always null in a first context).
  template <class V>
  const V* find(SharedName n) const {
    return first_ ? nullptr : values_.get<V>(n);
  }
  const FixedValues& values() const { return values_; }

 private:
  bool first_ = true;
  FixedValues values_;
};

}  // namespace vesk_wuq::protocol
