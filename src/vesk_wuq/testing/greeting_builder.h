// A connect tunnel builder for tests: it greets every UDP endpoint of the remote's device from
// one local UDP interface with a first box (Exchange, SynTunnel) through SynUdpTunnel, and
// follows the container: Establish once it is Active, Closed once its connecting ends otherwise.
// A stack that takes its builders before it is open gets them attached afterwards.
//
//   auto builders = std::make_shared<GreetingBuilders>();
//   params.builders = builders;
//   VESK_TRY(auto stack, Stack::open(device, key, std::move(params)));
//   builders->attach(stack, stack->interfaces()[0]->local());
#pragma once

#include <memory>
#include <mutex>

#include "vesk_wuq/tunnel/container.h"

namespace vesk_wuq::testing {

class GreetingBuilders final : public ConnectTunnelBuilderFactory {
 public:
  // `local`: the local endpoint of the UDP interface the greetings leave from.
  void attach(std::weak_ptr<ContainerStack> stack, vesk_base::Endpoint local);

  // A builder that does nothing but follow the container before `attach`.
  std::shared_ptr<TunnelBuilder> create(const std::shared_ptr<TunnelContainer>& container,
                                        const BuildTunnelParams& params) override;
  void build(std::shared_ptr<TunnelBuilder> builder) override;

 private:
  std::mutex mu_;
  std::weak_ptr<ContainerStack> stack_;
  vesk_base::Endpoint local_;
};

}  // namespace vesk_wuq::testing
