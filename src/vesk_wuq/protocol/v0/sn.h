// The version-0 super-node kinds: the answers to a call and a ping, and the call as a super
// node passes it on to the called device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk_wuq/protocol/common/context.h"
#include "vesk_wuq/types/receipt.h"

namespace vesk_wuq::protocol {

struct SnCallResp {
  TempSeq seq;                       // "seq", bit 0
  DeviceId sn_peer_id;               // "sn_peer_id", bit 1
  std::optional<Device> to_peer_info;  // "to_peer_info", opt, bit 3 (after result on the wire)
  uint8_t result = 0;                // plain, bit 2

  VESK_WUQ_PACKAGE_KIND(SnCallResp);
};

struct SnCalled {
  TempSeq seq;                                          // plain, bit 0: the super node's own
  DeviceId sn_peer_id;                                  // "sn_device_id", bit 1
  DeviceId to_peer_id;                                  // "to_device_id", bit 2
  std::vector<vesk_base::Endpoint> reverse_endpoint_array;  // plain, bit 3
  std::vector<DeviceId> active_pn_list;                 // plain, bit 4
  Device peer_info;                                     // "device_desc", bit 5
  TempSeq call_seq;                                     // "sequence", bit 6
  uint64_t call_send_time = 0;                          // "send_time", bit 7
  Bytes payload;                                        // u16 length, bit 8

  // The context the payload box is decoded with: "sequence", "to_device_id", "send_time" and
  // "device_desc" from this package.
  MergeDecode payload_context() const;

  VESK_WUQ_PACKAGE_KIND(SnCalled);
};

struct SnCalledResp {
  TempSeq seq;          // "seq", bit 0
  DeviceId sn_peer_id;  // "sn_peer_id", bit 1
  uint8_t result = 0;   // "result", bit 2

  VESK_WUQ_PACKAGE_KIND(SnCalledResp);
};

struct SnPingResp {
  TempSeq seq;                                     // "seq", bit 0
  DeviceId sn_peer_id;                             // "from_device_id", bit 1
  uint8_t result = 0;                              // "result", bit 2
  std::optional<Device> peer_info;                 // "device_desc", opt, bit 3
  std::vector<vesk_base::Endpoint> end_point_array;  // plain, bit 4
  std::optional<SnServiceReceipt> receipt;         // optional, bit 5

  VESK_WUQ_PACKAGE_KIND(SnPingResp);
};

}  // namespace vesk_wuq::protocol
