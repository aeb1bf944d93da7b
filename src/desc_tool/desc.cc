#include "desc_tool/desc.h"

#include "vesk_base/base/atomic_file.h"
#include "vesk_base/base/endpoint.h"
#include "vesk_base/base/log.h"
#include "vesk_base/codec/raw/raw_util.h"
#include "vesk_base/objects/unique_id.h"

namespace desc_tool {

namespace {
constexpr std::string_view kT = "desc_tool::desc";
}

using namespace vesk_base;

std::optional<DeviceIdentity> create_device_desc(std::optional<Area> area, uint8_t category, uint32_t key_bits,
                                                 std::string_view unique_id, std::optional<ObjectId> owner,
                                                 const std::vector<std::string>& endpoints,
                                                 std::vector<DeviceId> sn_list,
                                                 const std::optional<std::filesystem::path>& folder) {
  if (!area) {
    VESK_LOG_WARN(kT, "None area, now use default: country: 0, carrier: 0, city: 0, inner: 0");
    area = Area{};
  }
  std::vector<Endpoint> eps;
  eps.reserve(endpoints.size());
  for (const std::string& text : endpoints) {
    auto ep = Endpoint::from_str(text);
    if (!ep) {
      VESK_LOG_ERROR(kT, "ep {} format error", text);
      return std::nullopt;
    }
    eps.push_back(*ep);
  }
  const UniqueId uid = UniqueId::create(
      ByteSpan(reinterpret_cast<const uint8_t*>(unique_id.data()), unique_id.size()));

  std::optional<PrivateKey> key;
  if (key_bits >= 1024) {
    auto k = PrivateKey::generate_rsa(key_bits);
    if (!k) {
      VESK_LOG_ERROR(kT, "generate rsa key failed! bits={}, {}", key_bits, k.error().to_string());
      return std::nullopt;
    }
    key = std::move(*k);
  } else {
    key = PrivateKey::generate_secp256k1();
  }

  Device device = Device::create(owner, uid, std::move(eps), std::move(sn_list), {}, key->public_key(), *area,
                                 category)
                      .build();
  auto id = device.desc.calculate_id();
  if (!id) {
    VESK_LOG_ERROR(kT, "calc device id failed! {}", id.error().to_string());
    return std::nullopt;
  }

  if (folder) {
    const std::filesystem::path base = *folder / id->to_string();
    const std::filesystem::path sec = std::filesystem::path(base).replace_extension("sec");
    auto key_bytes = to_vec(*key);
    ZarvyResult<void> w = key_bytes ? write_file_atomic(sec, *key_bytes, 0600) : ZarvyResult<void>(key_bytes.error());
    if (!w) {
      VESK_LOG_ERROR(kT, "encode secret to file failed, err {}", w.error().to_string());
      return std::nullopt;
    }
    VESK_LOG_INFO(kT, "succ encode secret to {}", sec.string());
    const std::filesystem::path desc = std::filesystem::path(base).replace_extension("desc");
    auto desc_bytes = device.encode_to_vec();
    w = desc_bytes ? write_file_atomic(desc, *desc_bytes, 0644) : ZarvyResult<void>(desc_bytes.error());
    if (!w) {
      VESK_LOG_ERROR(kT, "encode peerdesc to file failed, err {}", w.error().to_string());
      return std::nullopt;
    }
    VESK_LOG_INFO(kT, "success encode peerdesc to {}", desc.string());
  }
  return DeviceIdentity{std::move(device), std::move(*key)};
}

}  // namespace desc_tool
