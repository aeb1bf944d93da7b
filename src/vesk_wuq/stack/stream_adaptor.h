// The stack as its stream service sees it: identity and settings, the tunnel containers of the
// tunnel manager, the device cache, the TCP listeners, the stream manager, the handshake builders
// and the carriers. It lives inside its stack, and the stream service holds it through a handle
// that shares the stack's ownership, so a stream that reaches it always reaches a whole stack.
//
//   StackStreams streams(stack, builders);        // a member of the stack
//   streams.open(std::shared_ptr<StreamStack>(stack_shared, &streams));
//   streams.stream_manager().listen(80);
//
// Unless the program gives handshake builders, the stack's own are used (stack/stream_builders.h).
#pragma once

#include <memory>
#include <vector>

#include "vesk_wuq/stream/carriers.h"
#include "vesk_wuq/stream/manager.h"
#include "vesk_wuq/stream/stack.h"

namespace vesk_wuq {

class Stack;

class StackStreams final : public StreamStack {
 public:
  // `builders` may be null: the stack's own. The stack must outlive this object.
  StackStreams(Stack& stack, std::shared_ptr<StreamBuilderFactory> builders);

  // Makes the stream manager over `self`, a handle on this object sharing the stack's ownership.
  void open(const std::shared_ptr<StreamStack>& self);
  const std::shared_ptr<StreamManager>& manager() const { return manager_; }

  const DeviceId& local_id() const override;
  const StreamConfig& stream_config() const override;
  vesk_base::AlarmFactory& alarms() const override;
  IncreaseId generate_id() override;
  TunnelGuard create_container(const vesk_base::DeviceDesc& remote) override;
  TunnelGuard container_of(const DeviceId& remote) const override;
  void device_of(const DeviceId& remote, std::function<void(std::optional<Device>)> done) const override;
  // The published device.
  Device local_device() const override;
  std::vector<TcpListenerEndpoints> tcp_listeners() const override;
  StreamManager& stream_manager() override { return *manager_; }
  void refuse_tcp_ack(const std::shared_ptr<StreamContainer>& stream, AcceptInterfacePtr interface,
                      protocol::TcpAckAckConnection answer) override;
  StreamBuilderFactory& stream_builders() override { return *builders_; }
  StreamCarrierFactory& stream_carriers() override { return carriers_; }

 private:
  Stack& stack_;
  std::shared_ptr<StreamBuilderFactory> builders_;
  DefaultStreamCarriers carriers_;
  std::shared_ptr<StreamManager> manager_;
};

}  // namespace vesk_wuq
