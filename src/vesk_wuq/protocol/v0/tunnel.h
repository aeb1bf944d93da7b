// The version-0 tunnel kinds: AckAckTunnel confirms an AckTunnel; PingTunnel and its answer
// keep an established tunnel alive (always 23 bytes, every field plain).
#pragma once

#include <cstdint>
#include <string>

#include "vesk_wuq/protocol/common/context.h"

namespace vesk_wuq::protocol {

struct AckAckTunnel {
  TempSeq seq;  // "seq", bit 0
  VESK_WUQ_PACKAGE_KIND(AckAckTunnel);
};

struct PingTunnel {
  uint32_t package_id = 0;  // bit 0
  uint64_t send_time = 0;   // bit 1, plain: never shared
  uint64_t recv_data = 0;   // bit 2
  VESK_WUQ_PACKAGE_KIND(PingTunnel);
};

struct PingTunnelResp {
  uint32_t ack_package_id = 0;  // bit 0
  uint64_t send_time = 0;       // bit 1
  uint64_t recv_data = 0;       // bit 2
  VESK_WUQ_PACKAGE_KIND(PingTunnelResp);
};

}  // namespace vesk_wuq::protocol
