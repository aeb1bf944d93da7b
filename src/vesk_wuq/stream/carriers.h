// The carriers a stack gives its streams: the package stream over the remote's UDP tunnels and
// the TCP stream on the handshake's connection.
//
//   DefaultStreamCarriers carriers;               // the stack's StreamStack::stream_carriers()
#pragma once

#include "vesk_wuq/stream/stack.h"

namespace vesk_wuq {

class DefaultStreamCarriers final : public StreamCarrierFactory {
 public:
  ZarvyResult<std::shared_ptr<StreamProvider>> package_stream(const std::shared_ptr<StreamContainer>& stream,
                                                              const std::shared_ptr<TunnelContainer>& tunnel,
                                                              IncreaseId local_id, IncreaseId remote_id) override;
  ZarvyResult<std::shared_ptr<StreamProvider>> tcp_stream(const std::shared_ptr<StreamContainer>& stream,
                                                          StreamProviderSelector::Tcp way) override;
};

}  // namespace vesk_wuq
