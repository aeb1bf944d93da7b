#include "qor_control/testing/owner_client.h"

#include <gtest/gtest.h>

#include "vesk_async_h1/client.h"
#include "vesk_async_h1/io/tcp_stream.h"
#include "vesk_base/base/hex.h"
#include "vesk_base/crypto/random.h"
#include "vesk_runtime/runtime.h"

namespace qor_control::testing {

using namespace vesk_base;

namespace {
PrivateKey new_key(bool rsa) {
  if (rsa) return *PrivateKey::generate_rsa(1024);
  return PrivateKey::generate_secp256k1();
}
}  // namespace

OwnerClient OwnerClient::create(const OwnerOptions& options) {
  PrivateKey owner_key = new_key(options.rsa_owner);
  NamedObjectBuilder<PeopleDescContent, PeopleBodyContent> pb({}, PeopleBodyContent{});
  pb.desc().public_key(owner_key.public_key());
  People owner = std::move(pb).build();
  ObjectId owner_id = *owner.desc.calculate_id();

  PrivateKey device_key = PrivateKey::generate_secp256k1();
  uint8_t seed[16];
  for (auto& b : seed) b = static_cast<uint8_t>(random_u64());
  Area area;
  area.country = 156;
  area.carrier = 5;
  area.city = 2100;
  Device device = Device::create(owner_id, UniqueId::create(ByteSpan(seed, 16)), {}, {}, {}, device_key.public_key(),
                                 area, 2)
                      .build();
  device.mut_connect_info()->name = options.device_name;
  if (options.name_device_in_qor_list) {
    owner.body->content.qor_list.push_back(*device.desc_device_id());
  } else {
    // Some other device of the owner: the list must not be empty.
    Device other = Device::create(owner_id, UniqueId::create(ByteSpan(seed, 8)), {}, {}, {},
                                  PrivateKey::generate_secp256k1().public_key(), area, 2)
                       .build();
    owner.body->content.qor_list.push_back(*other.desc_device_id());
  }
  OwnerClient c{std::move(owner_key), std::move(owner), std::move(device_key), std::move(device)};
  c.add_desc_sign(c.owner_key);
  return c;
}

void OwnerClient::add_desc_sign(const PrivateKey& key) {
  HashValue h = *device.desc.raw_hash_value();
  Signature sig = *key.sign(h.as_slice(), SignatureSource::ref_index(0));
  auto& list = device.signs.mut_desc_signs();
  if (!list) list.emplace();
  list->push_back(std::move(sig));
}

std::string key_hex(const PrivateKey& key) {
  Bytes buf(*key.raw_measure(), 0);
  (void)*key.raw_encode(buf);
  return hex_encode(buf);
}

std::string OwnerClient::owner_hex() const { return hex_encode(*owner.encode_to_vec()); }
std::string OwnerClient::device_hex() const { return hex_encode(*device.encode_to_vec()); }
std::string OwnerClient::device_key_hex() const { return key_hex(device_key); }
std::string OwnerClient::device_id() const { return device.desc_device_id()->to_string(); }
std::string OwnerClient::owner_id() const { return owner.desc.calculate_id()->to_string(); }

ActivateInfo OwnerClient::activate_info(int32_t index) const {
  return ActivateInfo{owner_hex(), index, device_hex(), device_key_hex()};
}

namespace {
vesk_runtime::Task<ZarvyResult<HttpAnswer>> call(SocketAddr addr, vesk_async_h1::Method method, std::string target,
                                                  std::string body,
                                                  std::vector<std::pair<std::string, std::string>> headers) {
  VESK_CO_TRY(auto stream, co_await vesk_async_h1::connect_tcp(addr.ip().to_string(), addr.port()));
  std::string host = addr.to_string();
  VESK_CO_TRY(auto url, vesk_async_h1::Url::parse("http://" + host + target));
  vesk_async_h1::Request req(method, std::move(url));
  for (auto& [k, v] : headers) req.headers.append(k, v);
  if (!body.empty() || method == vesk_async_h1::Method::Post) req.set_body(vesk_async_h1::Body::from_string(body));
  auto exchange = vesk_async_h1::client::connect(stream, std::move(req));
  auto res = co_await std::move(exchange);
  if (!res) co_return ZarvyError(ZarvyErrorCode::HttpError, res.error().to_string());
  HttpAnswer a;
  a.status = res->status;
  if (const std::string* ct = res->headers.first("content-type")) a.content_type = *ct;
  for (const auto& e : res->headers.entries()) {
    for (const auto& v : e.values) a.headers.emplace_back(e.name, v);
  }
  VESK_CO_TRY(a.body, co_await res->body.read_string(64 << 20));
  co_return a;
}
}  // namespace

HttpAnswer http_call(const SocketAddr& addr, vesk_async_h1::Method method, const std::string& target,
                     const std::string& body, const std::vector<std::pair<std::string, std::string>>& headers) {
  auto r = vesk_runtime::block_on(call(addr, method, target, body, headers));
  if (!r.has_value()) {
    ADD_FAILURE() << "http call " << target << " failed: " << r.error().msg();
    return {};
  }
  return std::move(*r);
}

}  // namespace qor_control::testing
