// The stack's own stream handshakes, installed when the program gives none: the package, TCP and
// reverse TCP ways' connect actions, the connect builder that builds the tunnel with the stream
// (over the stack as its tunnel builders see it), and the accepting side's builder, their socket
// work done by tasks on the runtime's workers. A TCP way over a tunnel that is not a TCP one is refused:
// its stream is cancelled with NotSupport "no stream builder in this stack", never left hanging.
//
//   auto builders = std::make_shared<StackStreamBuilders>(tcp_io, tunnel_stack);
//   StackStreams streams(stack, builders);
#pragma once

#include <memory>

#include "vesk_wuq/stream/builder/tcp_stream.h"
#include "vesk_wuq/stream/builders.h"
#include "vesk_wuq/tunnel/builder/connect_tunnel.h"

namespace vesk_wuq {

class StackStreamBuilders final : public StreamBuilderFactory {
 public:
  StackStreamBuilders(std::shared_ptr<StreamTcpIo> tcp_io, std::shared_ptr<TunnelBuilderStack> tunnel_stack)
      : tcp_io_(std::move(tcp_io)), tunnel_stack_(std::move(tunnel_stack)) {}

  std::shared_ptr<ConnectStreamBuilder> connect_stream_builder(const BuildTunnelParams& params,
                                                               const std::shared_ptr<StreamContainer>& stream,
                                                               const std::shared_ptr<TunnelContainer>& tunnel) override;
  std::shared_ptr<AcceptStreamBuilder> accept_stream_builder(const std::shared_ptr<StreamContainer>& stream,
                                                             const std::shared_ptr<TunnelContainer>& tunnel) override;
  std::shared_ptr<ConnectPackageStream> connect_package_stream(const std::shared_ptr<StreamContainer>& stream) override;
  std::shared_ptr<ConnectTcpStream> connect_tcp_stream(const std::shared_ptr<StreamContainer>& stream,
                                                       const DynamicTunnel& tcp_tunnel) override;
  std::shared_ptr<AcceptReverseTcpStream> accept_reverse_tcp_stream(const std::shared_ptr<StreamContainer>& stream,
                                                                     const vesk_base::Endpoint& local,
                                                                     const vesk_base::Endpoint& remote) override;

 private:
  std::shared_ptr<StreamTcpIo> tcp_io_;
  std::shared_ptr<TunnelBuilderStack> tunnel_stack_;
};

}  // namespace vesk_wuq
