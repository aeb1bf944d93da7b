// Stream handshake objects of the package way, standing in for the stream builders in tests
// whose tunnel container is Active before the stream opens: the connect action sends the SYN
// once and takes the SYN-ACK; the accept builder answers with the SYN-ACK on confirm. The
// connect builder way and the TCP ways are not offered (null, or NotSupport).
//
//   auto handshakes = std::make_shared<PackageHandshakes>();
//   params.stream_builders = handshakes;             // a stack's StreamStack::stream_builders()
//   EXPECT_EQ(handshakes->syn_sent(), 1u);
#pragma once

#include <atomic>
#include <memory>

#include "vesk_wuq/stream/builders.h"

namespace vesk_wuq::testing {

class PackageHandshakes final : public StreamBuilderFactory {
 public:
  std::shared_ptr<ConnectStreamBuilder> connect_stream_builder(const BuildTunnelParams&,
                                                               const std::shared_ptr<StreamContainer>&,
                                                               const std::shared_ptr<TunnelContainer>&) override;
  std::shared_ptr<AcceptStreamBuilder> accept_stream_builder(const std::shared_ptr<StreamContainer>& stream,
                                                             const std::shared_ptr<TunnelContainer>& tunnel) override;
  std::shared_ptr<ConnectPackageStream> connect_package_stream(const std::shared_ptr<StreamContainer>& stream) override;
  std::shared_ptr<ConnectTcpStream> connect_tcp_stream(const std::shared_ptr<StreamContainer>&,
                                                       const DynamicTunnel&) override;
  std::shared_ptr<AcceptReverseTcpStream> accept_reverse_tcp_stream(const std::shared_ptr<StreamContainer>&,
                                                                     const vesk_base::Endpoint&,
                                                                     const vesk_base::Endpoint&) override;

  // SYNs the connect actions sent, and connect builders asked for (none is made).
  size_t syn_sent() const { return syn_sent_->load(); }
  size_t builders_asked() const { return builders_asked_.load(); }

 private:
  std::shared_ptr<std::atomic<size_t>> syn_sent_ = std::make_shared<std::atomic<size_t>>(0);
  std::atomic<size_t> builders_asked_{0};
};

}  // namespace vesk_wuq::testing
