// The stack's own stream handshakes, installed when the program gives none: the package way's
// connect action and the accepting side's builder. The ways not offered yet (the TCP connect, the
// reverse TCP connect and the connect builder that builds a tunnel with the stream) are refused:
// their stream is cancelled with NotSupport "no stream builder in this stack", never left hanging.
//
//   auto builders = std::make_shared<StackStreamBuilders>();
//   StackStreams streams(stack, builders);
#pragma once

#include <memory>

#include "vesk_wuq/stream/builders.h"

namespace vesk_wuq {

class StackStreamBuilders final : public StreamBuilderFactory {
 public:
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
};

}  // namespace vesk_wuq
