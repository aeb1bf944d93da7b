// The carriers a stack gives its streams: the package stream over the remote's UDP tunnels and
// the TCP stream on the handshake's connection.
//
//   DefaultStreamCarriers carriers(tcp_io);       // the stack's StreamStack::stream_carriers()
#pragma once

#include "vesk_wuq/stream/stack.h"
#include "vesk_wuq/stream/tcp/stream.h"

namespace vesk_wuq {

class DefaultStreamCarriers final : public StreamCarrierFactory {
 public:
  // `tcp` carries the TCP streams' connections; it outlives this object.
  explicit DefaultStreamCarriers(TcpStreamIoFactory& tcp) : tcp_(tcp) {}

  ZarvyResult<std::shared_ptr<StreamProvider>> package_stream(const std::shared_ptr<StreamContainer>& stream,
                                                              const std::shared_ptr<TunnelContainer>& tunnel,
                                                              IncreaseId local_id, IncreaseId remote_id) override;
  ZarvyResult<std::shared_ptr<StreamProvider>> tcp_stream(const std::shared_ptr<StreamContainer>& stream,
                                                          StreamProviderSelector::Tcp way) override;

 private:
  TcpStreamIoFactory& tcp_;
};

}  // namespace vesk_wuq
