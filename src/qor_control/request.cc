#include "qor_control/request.h"

#include "qor_control/json_read.h"
#include "vesk_base/codec/json_codec.h"

namespace qor_control {

using nlohmann::ordered_json;

ZarvyResult<ActivateInfo> ActivateInfo::parse(std::string_view text) {
  VESK_TRY(RecordFields f, read_record(text, {"owner", "index", "desc", "sec"}));
  ActivateInfo info;
  VESK_TRY(info.owner, f.string(0));
  VESK_TRY(info.index, f.i32(1));
  VESK_TRY(info.desc, f.string(2));
  VESK_TRY(info.sec, f.string(3));
  return info;
}

std::string ActivateInfo::to_json() const {
  ordered_json j = ordered_json::object();
  j["owner"] = owner;
  j["index"] = index;
  j["desc"] = desc;
  j["sec"] = sec;
  return vesk_base::json_compact_text(j);
}

ActivateResult ActivateResult::from(const ZarvyResult<void>& r) {
  if (r) return ActivateResult{};
  return ActivateResult{r.error().code().into_u16(), r.error().msg()};
}

std::string ActivateResult::to_json() const {
  ordered_json j = ordered_json::object();
  j["result"] = result;
  j["msg"] = msg;
  return vesk_base::json_compact_text(j);
}

ordered_json CheckStatus::to_json() const {
  ordered_json j = ordered_json::object();
  j["access_count"] = access_count;
  j["last_access"] = last_access;
  return j;
}

ordered_json ControlInterfaceAccessInfo::to_json() const {
  ordered_json j = ordered_json::object();
  ordered_json list = ordered_json::array();
  for (const auto& a : addrs) list.push_back(a.to_string());
  j["addrs"] = std::move(list);
  j["access_token"] = access_token ? ordered_json(*access_token) : ordered_json(nullptr);
  return j;
}

ordered_json DeviceInfo::to_json() const {
  ordered_json j = ordered_json::object();
  j["mac_address"] = mac_address;
  j["model"] = model;
  j["device_sn"] = device_sn;
  j["processor_brand"] = processor_brand;
  j["total_memory"] = total_memory;
  j["ssd_total_disk_space"] = ssd_total_disk_space;
  j["ssd_available_disk_space"] = ssd_available_disk_space;
  j["hdd_total_disk_space"] = hdd_total_disk_space;
  j["hdd_available_disk_space"] = hdd_available_disk_space;
  j["private_ip_address"] = private_ip_address;
  return j;
}

ordered_json BindInfo::to_json() const {
  ordered_json j = ordered_json::object();
  j["area"] = area;
  j["owner_id"] = owner_id;
  j["name"] = name;
  j["index"] = index;
  j["unique_id"] = unique_id;
  j["device_id"] = device_id;
  j["device"] = device;
  return j;
}

void append_json_string(std::string& out, std::string_view s) {
  // Text that is not plain ASCII goes through the records' writer, which replaces broken UTF-8
  // the way every other answer does; callers are addresses, so this is rare.
  for (char ch : s) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      out += vesk_base::json_compact_text(ordered_json(std::string(s)));
      return;
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Runs that need no escape go in whole.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

std::string CheckResponse::to_json() const {
  ordered_json j = ordered_json::object();
  j["activation"] = activation;
  ordered_json status = ordered_json::object();
  for (const auto& [caller, s] : check_status) status[caller] = s.to_json();
  j["check_status"] = std::move(status);
  j["device_info"] = device_info.to_json();
  j["access_info"] = access_info.to_json();
  j["bind_info"] = bind_info ? bind_info->to_json() : ordered_json(nullptr);
  return vesk_base::json_compact_text(j);
}

}  // namespace qor_control
