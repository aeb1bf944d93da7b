// The ways a connecting stream reaches its remote once its tunnel container has said how: over
// packages on an active UDP tunnel, on a new TCP connection, by asking the remote to connect
// back over TCP (its TCP endpoint has port 0), or by a builder that builds the tunnel as well.
// `connector_from` turns the container's answer into the record the stream keeps (ConnectorState)
// and the provider that starts the way in the background.
//
//   auto [state, provider] = connector_from(stream, choice);
//   ... store `state` in the stream ...
//   provider->begin_connect(stream);     // returns at once
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vesk_base/base/endpoint.h"
#include "vesk_wuq/stream/builders.h"
#include "vesk_wuq/stream/stack.h"
#include "vesk_wuq/tunnel/stream_connector.h"
#include "vesk_wuq/tunnel/tunnel.h"

namespace vesk_wuq {

class StreamContainer;

namespace connector {

struct Undecided {};
struct Tcp {
  uint64_t remote_timestamp = 0;
  DynamicTunnel tunnel;
};
struct Reverse {
  uint64_t remote_timestamp = 0;
  std::shared_ptr<AcceptReverseTcpStream> action;
  vesk_base::Endpoint local;
};
struct Package {
  uint64_t remote_timestamp = 0;
  std::shared_ptr<ConnectPackageStream> action;
};
struct Builder {
  std::shared_ptr<ConnectStreamBuilder> builder;
};

// What a connecting stream records of its way.
using State = std::variant<Undecided, Tcp, Reverse, Package, Builder>;

class Provider {
 public:
  virtual ~Provider() = default;
  // "TcpProvider:{...}", "PackageProvider:{...}", "ReverseProvider:{local：...}"; empty for
  // the builder way.
  virtual std::string to_string() const = 0;
  // Starts connecting `stream` in the background and returns at once.
  virtual void begin_connect(const std::shared_ptr<StreamContainer>& stream) = 0;
};

// The record and the provider of a way (a TCP tunnel whose remote port is 0 gives the reverse
// way).
std::pair<State, std::unique_ptr<Provider>> from(const std::shared_ptr<StreamContainer>& stream,
                                                 StreamConnectorSelector selector);

// The endpoints the remote is asked to connect back to: per listener in order, its outer
// endpoint or else `local`, kept when that candidate or the listener's own endpoint is `local`.
std::vector<vesk_base::Endpoint> reverse_endpoints(const std::vector<TcpListenerEndpoints>& listeners,
                                                   const vesk_base::Endpoint& local);

}  // namespace connector
}  // namespace vesk_wuq
