// The versioned super-node kinds: SnCall (a device asks a super node to pass a call on to
// another device, with the first box for the called device as payload) and SnPing (a device
// registers with its super node and keeps the registration alive).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk_base/objects/object_id.h"
#include "vesk_wuq/protocol/common/context.h"
#include "vesk_wuq/types/receipt.h"

namespace vesk_wuq::protocol {

struct SnCall {
  uint8_t protocol_version = 0;
  uint32_t stack_version = 0;
  TempSeq seq;                                                         // "sequence", bit 0
  DeviceId sn_peer_id;                                                 // "sn_device_id", bit 1
  DeviceId to_peer_id;                                                 // "to_device_id", bit 2
  DeviceId from_peer_id;                                               // "from_device_id", bit 3
  std::optional<std::vector<vesk_base::Endpoint>> reverse_endpoint_array;  // plain, bit 4
  std::optional<std::vector<DeviceId>> active_pn_list;                 // plain, bit 5
  std::optional<Device> peer_info;                                     // "device_desc", opt, bit 6
  uint64_t send_time = 0;                                              // "send_time", bit 7
  Bytes payload;                                                       // u16 length, bit 8
  bool bit9_flag = false;                                              // bit 9, no bytes

  // The values the payload box leaves out: "sequence", "to_device_id", "from_device_id",
  // "send_time" and, when present, "device_desc".
  FixedValues fixed_values() const;

  // "SnCall:{seq:TempSeq(n), sn_peer_id:.., to_peer_id:.., from_peer_id:.., reverse_endpoint_array:..,
  //  active_pn_list:.., peer_info:true, payload:N}"
  VESK_WUQ_PACKAGE_KIND(SnCall);
};

struct SnPing {
  uint8_t protocol_version = 0;
  uint32_t stack_version = 0;
  TempSeq seq;                                     // "seq", bit 0
  DeviceId sn_peer_id;                             // "to_device_id", bit 1
  std::optional<DeviceId> from_peer_id;            // "from_device_id", opt, bit 2
  std::optional<Device> peer_info;                 // "device_desc", opt, bit 3
  uint64_t send_time = 0;                          // "send_time", bit 4
  std::optional<vesk_base::ObjectId> contract_id;  // optional, bit 5
  std::optional<ReceiptWithSignature> receipt;     // optional, bit 6

  VESK_WUQ_PACKAGE_KIND(SnPing);
};

// "None" or "Some([a, b])" of the items' text forms.
template <class T>
std::string optional_list_text(const std::optional<std::vector<T>>& v) {
  if (!v) return "None";
  std::string s = "Some([";
  for (size_t i = 0; i < v->size(); ++i) {
    if (i) s += ", ";
    s += (*v)[i].to_string();
  }
  return s + "])";
}

// A sized payload refused before its 16-bit length would wrap.
ZarvyResult<void> check_sized_payload(const Bytes& payload);

}  // namespace vesk_wuq::protocol
