// The handshake objects a stream drives or is driven by, as the stream side sees them: the
// connect actions of one way (package SYN, TCP connect, reverse TCP) and the factory that makes
// them and the builders of a tunnel and a stream together (whose interfaces the tunnel's floor
// owns, in tunnel/stream_connector.h). The builders of stream/builder/ implement them; the stream
// container holds them in its state, routes the handshake packages that arrive for it to them,
// and learns their outcome by callback.
//
//   auto action = stack.stream_builders().connect_package_stream(stream);
//   action->wait_pre_establish([=](ConnectStreamState s) {
//     if (s == ConnectStreamState::PreEstablish)
//       action->continue_connect([=](ZarvyResult<StreamProviderSelector> r) { ... });
//   });
//   action->begin();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "vesk_base/base/endpoint.h"
#include "vesk_wuq/protocol/v0/datagram.h"
#include "vesk_wuq/protocol/v0/tcp.h"
#include "vesk_wuq/stream/provider.h"
#include "vesk_wuq/tunnel/builder/builder.h"
#include "vesk_wuq/tunnel/stream_connector.h"

namespace vesk_wuq {

class TunnelContainer;
struct BuildTunnelParams;

// The state of one connect action; it moves forward only.
enum class ConnectStreamState : uint8_t { Connecting1, PreEstablish, Connecting2, Establish, Closed };

// "Connecting1", "PreEstablish", "Connecting2", "Establish" or "Closed".
std::string_view to_string(ConnectStreamState s);

using SelectorCallback = std::function<void(ZarvyResult<StreamProviderSelector>)>;

class ConnectStreamAction {
 public:
  virtual ~ConnectStreamAction() = default;
  // `done` runs once with the state, once the action has left Connecting1 (at once if it has).
  virtual void wait_pre_establish(std::function<void(ConnectStreamState)> done) = 0;
  // Finishes the handshake from PreEstablish; `done` runs once with what establishes the stream.
  virtual void continue_connect(SelectorCallback done) = 0;
};

// The package way: SYN in SessionData, answered by a SYN-ACK.
class ConnectPackageStream : public ConnectStreamAction {
 public:
  // Starts sending the SYN (again every `stream.syn_retry_interval`); returns at once.
  virtual void begin() = 0;
  // The SYN-ACK.
  virtual ZarvyResult<OnPackageResult> on_session_data(const protocol::SessionData& package) = 0;
};

// The TCP way to a remote whose TCP endpoint is reachable.
class ConnectTcpStream : public ConnectStreamAction {};

// The reverse way: the remote connects back to `local` and sends a TcpAckConnection on it.
class AcceptReverseTcpStream : public ConnectStreamAction {
 public:
  virtual const vesk_base::Endpoint& local() const = 0;
  virtual ZarvyResult<OnPackageResult> on_tcp_ack_connection(const protocol::TcpAckConnection& package,
                                                             AcceptInterfacePtr interface) = 0;
};

class StreamContainer;

// Makes the objects above; the stack installs the real one.
class StreamBuilderFactory {
 public:
  virtual ~StreamBuilderFactory() = default;
  virtual std::shared_ptr<ConnectStreamBuilder> connect_stream_builder(const BuildTunnelParams& params,
                                                                       const std::shared_ptr<StreamContainer>& stream,
                                                                       const std::shared_ptr<TunnelContainer>& tunnel) = 0;
  virtual std::shared_ptr<AcceptStreamBuilder> accept_stream_builder(const std::shared_ptr<StreamContainer>& stream,
                                                                     const std::shared_ptr<TunnelContainer>& tunnel) = 0;
  virtual std::shared_ptr<ConnectPackageStream> connect_package_stream(const std::shared_ptr<StreamContainer>& stream) = 0;
  virtual std::shared_ptr<ConnectTcpStream> connect_tcp_stream(const std::shared_ptr<StreamContainer>& stream,
                                                               const DynamicTunnel& tcp_tunnel) = 0;
  virtual std::shared_ptr<AcceptReverseTcpStream> accept_reverse_tcp_stream(
      const std::shared_ptr<StreamContainer>& stream, const vesk_base::Endpoint& local,
      const vesk_base::Endpoint& remote) = 0;
};

}  // namespace vesk_wuq
