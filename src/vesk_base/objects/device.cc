#include "vesk_base/objects/device.h"

#include <fmt/format.h>

#include "vesk_base/base/logged_error.h"
#include "vesk_base/codec/protobuf/protobuf_helper.h"

namespace vesk_base {

VESK_INSTANTIATE_OBJECT_TYPE(DeviceType);

namespace {
constexpr const char* kTarget = "vesk_base::objects::device";
using Codec = ProtobufCodecHelper<DeviceBodyContent, standard_objects::DeviceBodyContent>;

template <class T>
std::string list_text(const std::vector<T>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + items[i].to_string();
  return s + "]";
}
}  // namespace

ZarvyResult<MutByteSpan> DeviceDescContent::raw_encode(MutByteSpan buf, Purpose p) const {
  if (buf.size() < 16) {
    return ZarvyError(ZarvyErrorCode::OutOfLimit,
                      fmt::format("[raw_encode] not enough buffer for DeviceDescContent, except {}, actual {}", 16,
                                  buf.size()));
  }
  auto r = unique_id.raw_encode(buf, p);
  if (!r) VESK_LOG_ERROR(kTarget, "DeviceDescContent::raw_encode error:{}", r.error().to_string());
  return r;
}

DecodeResult<DeviceDescContent> DeviceDescContent::raw_decode(ByteSpan buf) {
  auto r = UniqueId::raw_decode(buf);
  if (!r) {
    static LogLimiter limiter;
    limited_line(limiter, kTarget, "DeviceDescContent::raw_decode error:" + r.error().to_string());
    return std::move(r).error();
  }
  return std::pair<DeviceDescContent, ByteSpan>(DeviceDescContent{r->first}, r->second);
}

std::string DeviceDescContent::debug_string() const {
  return fmt::format("DeviceDescContent {{ unique_id: {} }}", unique_id.to_string());
}

namespace standard_objects {

ZarvyResult<DeviceBodyContent> DeviceBodyContent::try_from(const ::vesk_base::DeviceBodyContent& c) {
  DeviceBodyContent m;
  VESK_TRY(m.endpoints, encode_buf_list(c.endpoints));
  VESK_TRY(m.sn_list, encode_buf_list(c.sn_list));
  VESK_TRY(m.passive_pn_list, encode_buf_list(c.passive_pn_list));
  m.name = c.name;
  if (c.wuq_version) m.wuq_version = *c.wuq_version;
  return m;
}

size_t DeviceBodyContent::byte_size() const {
  size_t n = 0;
  for (const Bytes& b : endpoints) n += pb::len_field_size(1, b.size());
  for (const Bytes& b : sn_list) n += pb::len_field_size(2, b.size());
  for (const Bytes& b : passive_pn_list) n += pb::len_field_size(3, b.size());
  if (name) n += pb::len_field_size(4, name->size());
  if (wuq_version) n += pb::varint_field_size(5, *wuq_version);
  return n + unknown_fields.size();
}

void DeviceBodyContent::write(pb::Writer& w) const {
  for (const Bytes& b : endpoints) w.bytes_field(1, b);
  for (const Bytes& b : sn_list) w.bytes_field(2, b);
  for (const Bytes& b : passive_pn_list) w.bytes_field(3, b);
  if (name) w.string_field(4, *name);
  if (wuq_version) w.varint_field(5, *wuq_version);
  w.raw(unknown_fields);
}

ZarvyResult<void> DeviceBodyContent::merge(pb::Reader& r) {
  return pb::merge_fields(r, unknown_fields, [this](pb::Tag t, pb::Reader& in) -> ZarvyResult<bool> {
    std::vector<Bytes>* list = t.field == 1 ? &endpoints : t.field == 2 ? &sn_list : t.field == 3 ? &passive_pn_list
                                                                                                 : nullptr;
    if (list) {
      VESK_TRY(ByteSpan v, in.bytes(t));
      list->emplace_back(v.begin(), v.end());
      return true;
    }
    if (t.field == 4) {
      VESK_TRY(name, in.string(t));
      return true;
    }
    if (t.field == 5) {
      VESK_TRY(uint64_t v, in.varint(t));
      wuq_version = static_cast<uint32_t>(v);
      return true;
    }
    return false;
  });
}

}  // namespace standard_objects

// The body is measured and written straight from the content, with the bytes its message
// would give; anything the direct path cannot do goes through the message, which reports.
namespace {
size_t direct_size(const DeviceBodyContent& c) {
  size_t n = 0;
  for (const Endpoint& ep : c.endpoints) n += pb::len_field_size(1, ep.encoded_size());
  for (const DeviceId& id : c.sn_list) n += pb::len_field_size(2, id.object_id().as_slice().size());
  for (const DeviceId& id : c.passive_pn_list) n += pb::len_field_size(3, id.object_id().as_slice().size());
  if (c.name) n += pb::len_field_size(4, c.name->size());
  if (c.wuq_version) n += pb::varint_field_size(5, *c.wuq_version);
  return n;
}
}  // namespace

ZarvyResult<size_t> DeviceBodyContent::raw_measure(Purpose) const { return direct_size(*this); }

// Written without measuring first: the writer stops at the buffer's end, and then the message
// path, which measures, gives the error.
ZarvyResult<MutByteSpan> DeviceBodyContent::raw_encode(MutByteSpan buf, Purpose) const {
  pb::Writer w(buf);
  for (const Endpoint& ep : endpoints) {
    const size_t n = ep.encoded_size();
    w.tag(1, pb::WireType::Len);
    w.varint(n);
    MutByteSpan dst = w.reserve(n);
    if (!w.ok()) return Codec::raw_encode(*this, buf);
    auto left = ep.raw_encode(dst);
    if (!left || !left->empty()) return Codec::raw_encode(*this, buf);
  }
  for (const DeviceId& id : sn_list) w.bytes_field(2, id.object_id().as_slice());
  for (const DeviceId& id : passive_pn_list) w.bytes_field(3, id.object_id().as_slice());
  if (name) w.string_field(4, *name);
  if (wuq_version) w.varint_field(5, *wuq_version);
  if (!w.ok()) return Codec::raw_encode(*this, buf);
  return w.rest();
}

// The body is read straight from its bytes into the content. Whatever this path refuses (a
// broken field or an element that is no item) is read again through the message, which finds
// the same fault and reports it with the message path's text, logs and order of checks.
namespace {
// The endpoint at the front of an element when its decoder would accept it.
std::optional<Endpoint> endpoint_at_front(ByteSpan e) {
  if (e.empty() || e.size() < Endpoint::encoded_size_from_flags(e[0])) return std::nullopt;
  auto r = Endpoint::raw_decode(e);
  if (!r) return std::nullopt;
  return r->first;
}

bool decode_direct(ByteSpan buf, DeviceBodyContent& c) {
  pb::Reader r(buf);
  std::optional<std::string_view> name;
  while (!r.at_end()) {
    pb::Tag t;
    if (!r.try_tag(t)) return false;
    switch (t.field) {
      case 1: {
        ByteSpan v;
        if (!r.try_bytes(t, v)) return false;
        auto ep = endpoint_at_front(v);
        if (!ep) return false;
        c.endpoints.push_back(*ep);
        break;
      }
      case 2:
      case 3: {
        ByteSpan v;
        if (!r.try_bytes(t, v)) return false;
        auto id = typed_id_at_front<DeviceId>(v);
        if (!id) return false;
        (t.field == 2 ? c.sn_list : c.passive_pn_list).push_back(*id);
        break;
      }
      case 4: {
        std::string_view v;
        if (!r.try_string(t, v)) return false;
        name = v;  // a later name replaces an earlier one; only the last is copied
        break;
      }
      case 5: {
        uint64_t v = 0;
        if (!r.try_varint(t, v)) return false;
        c.wuq_version = ProtobufTransform::to_u8(v);
        break;
      }
      default:
        if (!r.skip(t)) return false;
    }
  }
  if (name) c.name.emplace(*name);
  return true;
}
}  // namespace

DecodeResult<DeviceBodyContent> DeviceBodyContent::raw_decode(ByteSpan buf) {
  return Codec::raw_decode_direct(buf, decode_direct);
}

ZarvyResult<DeviceBodyContent> DeviceBodyContent::try_from(standard_objects::DeviceBodyContent&& m) {
  DeviceBodyContent c;
  VESK_TRY(c.endpoints, decode_buf_list<Endpoint>(std::move(m.endpoints)));
  VESK_TRY(c.sn_list, decode_buf_list<DeviceId>(std::move(m.sn_list)));
  VESK_TRY(c.passive_pn_list, decode_buf_list<DeviceId>(std::move(m.passive_pn_list)));
  c.name = std::move(m.name);
  if (m.wuq_version) c.wuq_version = ProtobufTransform::to_u8(*m.wuq_version);
  return c;
}

std::string DeviceBodyContent::debug_string() const {
  return fmt::format("DeviceBodyContent {{ endpoints: {}, sn_list: {}, passive_pn_list: {}, name: {}, wuq_version: {} }}",
                     list_text(endpoints), list_text(sn_list), list_text(passive_pn_list),
                     name ? fmt::format("Some(\"{}\")", *name) : "None",
                     wuq_version ? fmt::format("Some({})", *wuq_version) : "None");
}

ZarvyResult<DeviceId> device_id(const DeviceDesc& desc) {
  VESK_TRY(ObjectId id, desc.calculate_id());
  return DeviceId::try_from(id);
}

Device::Builder Device::create(std::optional<ObjectId> owner, UniqueId unique_id, std::vector<Endpoint> endpoints,
                               std::vector<DeviceId> sn_list, std::vector<DeviceId> passive_pn_list,
                               PublicKey public_key, Area area, uint8_t category) {
  DeviceBodyContent body;
  body.endpoints = std::move(endpoints);
  body.sn_list = std::move(sn_list);
  body.passive_pn_list = std::move(passive_pn_list);
  area.inner = category;
  Builder b(DeviceDescContent{unique_id}, std::move(body));
  b.desc().owner(owner).area(area).public_key(std::move(public_key));
  b.body().update_time(zarvy_time_now());
  return b;
}

std::optional<std::string> Device::name() const {
  if (!body) return std::nullopt;
  return body->content.name;
}

bool Device::raw_merge_ok(const Device& other) const {
  auto a = desc.calculate_id();
  auto b = other.desc.calculate_id();
  return a && b && *a == *b;
}

DecodeResult<Device> Device::raw_decode(ByteSpan buf) {
  VESK_TRY(auto r, Base::raw_decode(buf));
  return std::pair<Device, ByteSpan>(Device(std::move(r.first)), r.second);
}

}  // namespace vesk_base
