// The stack's reverse connect of a TCP tunnel that knows no TCP endpoint of its remote (remote
// port 0): it calls the remote through the first super node the remote's device names, carrying
// a first box with the tunnel's SynTunnel (behind a signed Exchange while the key is unconfirmed)
// and this device's TCP listeners as the endpoints to connect back to. The connection back
// arrives on a listener and completes the tunnel there; the call only has to get through. It
// fails when the remote's device is not cached ("device not cached") or names no super node
// ("device no sn"), when the call cannot start, and when no super node has finished within the
// container's `connect_timeout` (Timeout "future has timed out").
//
//   auto reverse = std::make_shared<StackTcpReverse>(stack);   // weakly held by the I/O
//   tcp_io->set_reverse_call(reverse);
#pragma once

#include <memory>

#include "vesk_wuq/interface/tcp/tunnel_io.h"

namespace vesk_wuq {

class Stack;

class StackTcpReverse final : public interface::tcp::ReverseCall {
 public:
  explicit StackTcpReverse(std::weak_ptr<Stack> stack) : stack_(std::move(stack)) {}

  void reverse_connect(std::shared_ptr<tcp::Tunnel> tunnel, std::function<void(ZarvyResult<void>)> done) override;

 private:
  std::weak_ptr<Stack> stack_;
};

}  // namespace vesk_wuq
