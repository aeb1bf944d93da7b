// SynProxy: the request to a proxy device to relay a tunnel to a target device (versioned).
#pragma once

#include <cstdint>
#include <string>

#include "vesk_wuq/protocol/common/context.h"

namespace vesk_wuq::protocol {

struct SynProxy {
  uint8_t protocol_version = 0;
  uint32_t stack_version = 0;
  TempSeq seq;                     // "seq", bit 0
  DeviceId to_peer_id;             // "to_device_id", bit 1
  uint64_t to_peer_timestamp = 0;  // plain, bit 2
  Device from_peer_info;           // "device_desc", bit 3
  AesKey mix_key;                  // plain, bit 4: never shared, always written

  // "SynProxy:{sequence:TempSeq(n), to:<id>, from:<device id>, mix_key:<unsalted mix hash>}":
  // never the key bytes.
  VESK_WUQ_PACKAGE_KIND(SynProxy);
};

}  // namespace vesk_wuq::protocol
