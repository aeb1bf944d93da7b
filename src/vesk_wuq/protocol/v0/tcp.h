// The kinds that open a reliable stream over a TCP connection: TcpSynConnection (the opener's
// request with the stream's first question), TcpAckConnection (the answer) and
// TcpAckAckConnection (the confirmation).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk_wuq/protocol/common/context.h"

namespace vesk_wuq::protocol {

struct TcpSynConnection {
  TempSeq sequence;                                               // "sequence", bit 0
  uint8_t result = 0;                                             // bit 1
  uint16_t to_vport = 0;                                          // bit 2
  IncreaseId from_session_id;                                     // bit 3
  DeviceId to_device_id;                                          // "to_device_id", bit 4
  Device from_device_desc;                                        // "device_desc", bit 5
  std::optional<std::vector<vesk_base::Endpoint>> reverse_endpoint;  // optional, bit 6
  Bytes payload;                                                  // bit 7, to the end

  VESK_WUQ_PACKAGE_KIND(TcpSynConnection);
};

struct TcpAckConnection {
  TempSeq sequence;            // "sequence", bit 0
  IncreaseId to_session_id;    // bit 1
  uint8_t result = 0;          // bit 2
  Device to_device_desc;       // "device_desc", bit 3
  Bytes payload;               // bit 4, to the end

  VESK_WUQ_PACKAGE_KIND(TcpAckConnection);
};

struct TcpAckAckConnection {
  TempSeq sequence;    // "sequence", bit 0
  uint8_t result = 0;  // bit 1

  VESK_WUQ_PACKAGE_KIND(TcpAckAckConnection);
};

}  // namespace vesk_wuq::protocol
