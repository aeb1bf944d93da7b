// What the tunnel container answers when a stream asks how to reach the remote: over packages
// on an active UDP tunnel, over an active TCP tunnel, or by a new stream builder.
//
//   if (auto* t = std::get_if<StreamConnectorSelector::Tcp>(&choice.way)) use(t->tunnel);
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "vesk_wuq/stream/builders.h"
#include "vesk_wuq/tunnel/tunnel.h"

namespace vesk_wuq {

// How the tunnel container says a stream reaches the remote.
struct StreamConnectorSelector {
  struct Package {
    uint64_t remote_timestamp = 0;
  };
  struct Tcp {
    uint64_t remote_timestamp = 0;
    DynamicTunnel tunnel;
  };
  struct Builder {
    std::shared_ptr<ConnectStreamBuilder> builder;
  };
  std::variant<Package, Tcp, Builder> way;
};

}  // namespace vesk_wuq
