// The owner's side of a bind, for tests here and in the installer: an owner (a People object
// with a key of its own) and the device it binds (a Device object naming that owner, with
// its own key), the device's description signed by the owner, and a small HTTP client on our
// own codec that speaks to a running bind service.
//
//   OwnerClient owner = OwnerClient::create();
//   std::string body = owner.activate_info(7).to_json();
//   HttpAnswer a = http_call(addr, Method::Post, "/bind", body);    // {"result":0,"msg":""}
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qor_control/request.h"
#include "vesk_async_h1/http/message.h"
#include "vesk_base/base/endpoint.h"
#include "vesk_base/crypto/private_key.h"
#include "vesk_base/objects/device.h"
#include "vesk_base/objects/people.h"

namespace qor_control::testing {

struct OwnerOptions {
  bool rsa_owner = false;            // secp256k1 keys unless set (RSA 1024 for the owner)
  bool name_device_in_qor_list = true;
  std::string device_name = "qor-test";
};

struct OwnerClient {
  vesk_base::PrivateKey owner_key;
  vesk_base::People owner;
  vesk_base::PrivateKey device_key;
  vesk_base::Device device;

  // A fresh owner and its device, the description signed once by the owner.
  static OwnerClient create(const OwnerOptions& options = {});

  // The bind request: owner, index, device and the device's key, each as hex.
  ActivateInfo activate_info(int32_t index = 0) const;
  std::string owner_hex() const;
  std::string device_hex() const;
  std::string device_key_hex() const;
  std::string device_id() const;
  std::string owner_id() const;
  // Signs the device's current description with `key` and appends the signature.
  void add_desc_sign(const vesk_base::PrivateKey& key);
};

// A key's binary form as hex.
std::string key_hex(const vesk_base::PrivateKey& key);

struct HttpAnswer {
  uint16_t status = 0;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// One request to `addr` on a connection of its own ("/check?access_token=x" as target), with
// extra headers; the answer read whole. A failure to connect or read fails the test.
HttpAnswer http_call(const vesk_base::SocketAddr& addr, vesk_async_h1::Method method, const std::string& target,
                     const std::string& body = {},
                     const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace qor_control::testing
