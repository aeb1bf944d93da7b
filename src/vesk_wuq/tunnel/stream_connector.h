// What the tunnel container holds and answers of a stream's way to the remote: the builders of a
// tunnel and a stream together (connect, or answering a remote's opening), which the stream
// layer above implements, and the choice of a way (packages on an active UDP tunnel, an active
// TCP tunnel, or a new stream builder). The container sees a stream only through these.
//
//   if (auto* t = std::get_if<StreamConnectorSelector::Tcp>(&choice.way)) use(t->tunnel);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <variant>

#include "vesk_wuq/protocol/v0/datagram.h"
#include "vesk_wuq/protocol/v0/tcp.h"
#include "vesk_wuq/tunnel/builder/builder.h"
#include "vesk_wuq/tunnel/tcp_types.h"
#include "vesk_wuq/tunnel/tunnel.h"

namespace vesk_wuq {

// An accepted TCP connection whose first box opened the stream's handshake.
using AcceptInterfacePtr = std::shared_ptr<tcp::AcceptedConnection>;

// Builds a tunnel and the stream together; its build establishes or cancels the stream itself.
class ConnectStreamBuilder : public TunnelBuilder {
 public:
  // Runs the whole build, away from the caller; returns at once.
  virtual void build() = 0;
  virtual ZarvyResult<OnPackageResult> on_session_data(const protocol::SessionData& package) = 0;
  virtual ZarvyResult<OnPackageResult> on_tcp_ack_connection(const protocol::TcpAckConnection& package,
                                                             AcceptInterfacePtr interface) = 0;
};

// The accepting side's handshake.
class AcceptStreamBuilder : public TunnelBuilder {
 public:
  // Sends the SYN-ACK or the TcpAckConnection carrying `answer` and finishes accepting.
  virtual void confirm(Bytes answer, std::function<void(ZarvyResult<void>)> done) = 0;
  virtual ZarvyResult<OnPackageResult> on_session_data(const protocol::SessionData& package) = 0;
  // A reverse-connect request that came over a tunnel.
  virtual ZarvyResult<OnPackageResult> on_tcp_syn_connection(const protocol::TcpSynConnection& package) = 0;
  virtual ZarvyResult<OnPackageResult> on_tcp_syn_connection(const protocol::TcpSynConnection& package,
                                                             AcceptInterfacePtr interface) = 0;
};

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
