// The JSON records of the bind API: the bind request (ActivateInfo, the only one read), the
// bind answer, the check answer with its parts (per-caller counters, device information,
// access information, bind information). Every writer gives compact JSON with the keys in the
// order the owner's client reads them.
//
//   VESK_TRY(ActivateInfo info, ActivateInfo::parse(body));   // object or [owner,index,desc,sec]
//   std::string answer = ActivateResult{0, ""}.to_json();     // {"result":0,"msg":""}
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vesk_base/base/endpoint.h"
#include "vesk_base/base/error.h"

namespace qor_control {

using vesk_base::ZarvyError;
using vesk_base::ZarvyResult;

// The body of POST /bind and /activate: the owner's People object, the device's Device object
// and the device's private key, each as hex of its binary form, and the client's index.
struct ActivateInfo {
  std::string owner;
  int32_t index = 0;
  std::string desc;
  std::string sec;

  // All four keys required; failures are InvalidData with the reader's text.
  static ZarvyResult<ActivateInfo> parse(std::string_view text);
  std::string to_json() const;
};

// The answer of a bind: result 0 and an empty msg, or the failure's code number and message.
struct ActivateResult {
  uint16_t result = 0;
  std::string msg;

  static ActivateResult from(const ZarvyResult<void>& r);
  std::string to_json() const;
};

struct CheckStatus {
  uint32_t access_count = 0;
  uint64_t last_access = 0;  // zarvy time
  nlohmann::ordered_json to_json() const;
};

// How to reach the bind service: the display addresses and the token, if one is in use.
struct ControlInterfaceAccessInfo {
  std::vector<vesk_base::SocketAddr> addrs;
  std::optional<std::string> access_token;
  nlohmann::ordered_json to_json() const;
};

// The device's hardware, gathered once per process.
struct DeviceInfo {
  std::string mac_address;
  std::string model = "Zarvy QOR type storage";
  std::string device_sn;
  std::string processor_brand;
  uint64_t total_memory = 0;
  uint64_t ssd_total_disk_space = 0;
  uint64_t ssd_available_disk_space = 0;
  uint64_t hdd_total_disk_space = 0;
  uint64_t hdd_available_disk_space = 0;
  std::vector<std::string> private_ip_address;
  nlohmann::ordered_json to_json() const;
};

// What the device knows of its bind; every text empty and index -1 while unbound.
struct BindInfo {
  std::string area;
  std::string owner_id;
  std::string name;
  int32_t index = -1;
  std::string unique_id;
  std::string device_id;
  std::string device;
  nlohmann::ordered_json to_json() const;
};

// Appends `s` as a JSON string literal, escaped as the records' writer escapes it.
void append_json_string(std::string& out, std::string_view s);

struct CheckResponse {
  bool activation = false;
  std::map<std::string, CheckStatus> check_status;
  DeviceInfo device_info;
  ControlInterfaceAccessInfo access_info;
  std::optional<BindInfo> bind_info;
  std::string to_json() const;
};

}  // namespace qor_control
