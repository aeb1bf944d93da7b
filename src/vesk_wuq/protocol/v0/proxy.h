// AckProxy: a proxy device's answer to a SynProxy: the endpoint to use, or why not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vesk_wuq/protocol/common/context.h"

namespace vesk_wuq::protocol {

struct AckProxy {
  TempSeq seq;                                     // bit 0
  DeviceId to_peer_id;                             // bit 1
  std::optional<vesk_base::Endpoint> proxy_endpoint;  // bit 2
  std::optional<ZarvyErrorCode> err;               // bit 3

  VESK_WUQ_PACKAGE_KIND(AckProxy);
};

}  // namespace vesk_wuq::protocol
