// The device identity: the Device object (type 1). Its description holds the device's unique
// id (and its owner, area and public key); its body says how the device is reached, stored as
// the Protocol Buffers message standard_objects::DeviceBodyContent.
//
//   auto builder = Device::create(owner, unique_id, endpoints, sn_list, {}, key, area, category);
//   Device dev = std::move(builder).build();
//   VESK_TRY(DeviceId id, dev.desc_device_id());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk_base/base/endpoint.h"
#include "vesk_base/codec/protobuf/wire.h"
#include "vesk_base/objects/named_object.h"
#include "vesk_base/objects/named_object_id.h"
#include "vesk_base/objects/unique_id.h"

namespace vesk_base {

struct DeviceDescContent {
  using OwnerType = std::optional<ObjectId>;
  using AreaType = std::optional<Area>;
  using AuthorType = SubDescNone;
  using PublicKeyType = PublicKey;
  static constexpr uint16_t obj_type() { return 1; }

  UniqueId unique_id;

  ZarvyResult<size_t> raw_measure(Purpose) const { return size_t{16}; }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p) const;
  static DecodeResult<DeviceDescContent> raw_decode(ByteSpan buf);
  std::string debug_string() const;
  friend bool operator==(const DeviceDescContent&, const DeviceDescContent&) = default;
};

struct DeviceBodyContent;

namespace standard_objects {
struct DeviceBodyContent {
  std::vector<Bytes> endpoints;        // 1
  std::vector<Bytes> sn_list;          // 2
  std::vector<Bytes> passive_pn_list;  // 3
  std::optional<std::string> name;     // 4
  std::optional<uint32_t> wuq_version; // 5
  Bytes unknown_fields;

  static ZarvyResult<DeviceBodyContent> try_from(const ::vesk_base::DeviceBodyContent& c);
  size_t byte_size() const;
  void write(pb::Writer& w) const;
  ZarvyResult<void> merge(pb::Reader& r);
};
}  // namespace standard_objects

struct DeviceBodyContent {
  std::vector<Endpoint> endpoints;
  std::vector<DeviceId> sn_list;
  std::vector<DeviceId> passive_pn_list;
  std::optional<std::string> name;
  std::optional<uint8_t> wuq_version;

  static constexpr uint8_t format() { return 1; }
  std::vector<Endpoint>& mut_endpoints() { return endpoints; }
  std::vector<DeviceId>& mut_sn_list() { return sn_list; }
  std::vector<DeviceId>& mut_passive_pn_list() { return passive_pn_list; }

  ZarvyResult<size_t> raw_measure(Purpose p = std::nullopt) const;
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p = std::nullopt) const;
  static DecodeResult<DeviceBodyContent> raw_decode(ByteSpan buf);
  static ZarvyResult<DeviceBodyContent> try_from(standard_objects::DeviceBodyContent&& m);

  std::string debug_string() const;
  friend bool operator==(const DeviceBodyContent&, const DeviceBodyContent&) = default;
};

using DeviceType = NamedObjType<DeviceDescContent, DeviceBodyContent>;
using DeviceDesc = NamedObjectDesc<DeviceDescContent>;

// The description's id as a DeviceId. A description read on its own whose header named another
// type gives the typed-id mismatch error.
ZarvyResult<DeviceId> device_id(const DeviceDesc& desc);

class Device : public NamedObjectBase<DeviceType> {
 public:
  using Base = NamedObjectBase<DeviceType>;
  using Builder = NamedObjectBuilder<DeviceDescContent, DeviceBodyContent>;
  Device() = default;
  Device(Base base) : Base(std::move(base)) {}  // NOLINT: a decoded or built object is a Device

  // A new device: area inner value replaced by `category`, create and update time now, no name,
  // no transport version, no signatures.
  static Builder create(std::optional<ObjectId> owner, UniqueId unique_id, std::vector<Endpoint> endpoints,
                        std::vector<DeviceId> sn_list, std::vector<DeviceId> passive_pn_list,
                        PublicKey public_key, Area area, uint8_t category);

  const UniqueId& unique_id() const { return desc.desc_content.unique_id; }
  ZarvyResult<DeviceId> desc_device_id() const { return device_id(desc); }

  // The body content; a device read without a body gives nullptr.
  const DeviceBodyContent* connect_info() const { return body ? &body->content : nullptr; }
  DeviceBodyContent* mut_connect_info() { return body ? &body->content : nullptr; }
  // The body's name; absent without a body too.
  std::optional<std::string> name() const;

  // Whether `other` is the same device (equal description ids); bodies are not compared. A
  // description whose id cannot be computed is never mergeable.
  bool raw_merge_ok(const Device& other) const;

  static DecodeResult<Device> raw_decode(ByteSpan buf);
};

VESK_EXTERN_OBJECT_TYPE(DeviceType);

}  // namespace vesk_base
