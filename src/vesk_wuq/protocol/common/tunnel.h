// The versioned tunnel handshake kinds: SynTunnel opens a tunnel handshake (for whom, and the
// sender's device object), AckTunnel answers it (a result, the answerer's MTU and device).
#pragma once

#include <cstdint>
#include <string>

#include "vesk_wuq/protocol/common/context.h"

namespace vesk_wuq::protocol {

struct SynTunnel {
  uint8_t protocol_version = 0;
  uint32_t stack_version = 0;
  DeviceId to_device_id;     // "to_device_id", bit 0
  TempSeq sequence;          // "sequence", bit 1
  Device from_device_desc;   // "device_desc", bit 2
  uint64_t send_time = 0;    // "send_time", bit 3

  // "SynTunnel:{sequence:TempSeq(n), to_device_id:<id>, from_device_desc:<device id>}"
  VESK_WUQ_PACKAGE_KIND(SynTunnel);
};

struct AckTunnel {
  uint8_t protocol_version = 0;
  uint32_t stack_version = 0;
  TempSeq sequence;          // "sequence", bit 0
  uint8_t result = 0;        // plain, bit 1
  uint64_t send_time = 0;    // "send_time", bit 2
  uint16_t mtu = 0;          // plain, bit 3
  Device to_device_desc;     // "device_desc", bit 4

  VESK_WUQ_PACKAGE_KIND(AckTunnel);
};

// The text form of a device object's id, for printed forms ("?" when it cannot be computed).
std::string device_id_text(const Device& d);

}  // namespace vesk_wuq::protocol
