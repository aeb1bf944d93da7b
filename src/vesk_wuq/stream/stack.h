// What the streams need of their stack: its identity and settings, time, fresh session ids, the
// tunnel containers of remote devices, the handshake builders, the carriers, and the stack's
// one stream manager. The stack implements it; tests give a small one over real tunnels.
//
//   std::shared_ptr<StreamStack> s = stack.lock();
//   IncreaseId id = s->generate_id();
//   auto container = s->create_container(params.remote);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "vesk_base/base/clock.h"
#include "vesk_wuq/config/config.h"
#include "vesk_wuq/stream/builders.h"
#include "vesk_wuq/stream/provider.h"
#include "vesk_wuq/tunnel/manager.h"

namespace vesk_wuq {

class StreamManager;
class TunnelContainer;

// One TCP listener of the stack: the endpoint it is bound to and the one it is reached at.
struct TcpListenerEndpoints {
  vesk_base::Endpoint local;
  std::optional<vesk_base::Endpoint> outer;
};

// Makes a stream's carrier once its handshake has finished.
class StreamCarrierFactory {
 public:
  virtual ~StreamCarrierFactory() = default;
  // A package stream over the remote's UDP tunnels.
  virtual ZarvyResult<std::shared_ptr<StreamProvider>> package_stream(
      const std::shared_ptr<StreamContainer>& stream, const std::shared_ptr<TunnelContainer>& tunnel,
      IncreaseId local_id, IncreaseId remote_id) = 0;
  // A TCP stream on the handshake's connection.
  virtual ZarvyResult<std::shared_ptr<StreamProvider>> tcp_stream(const std::shared_ptr<StreamContainer>& stream,
                                                                  StreamProviderSelector::Tcp way) = 0;
};

class StreamStack {
 public:
  virtual ~StreamStack() = default;
  virtual const DeviceId& local_id() const = 0;
  virtual const StreamConfig& stream_config() const = 0;
  virtual vesk_base::AlarmFactory& alarms() const = 0;
  virtual IncreaseId generate_id() = 0;
  // The remote's tunnel container, existing or new; always succeeds. A stream holds the guard, so
  // the container is not recycled under it.
  virtual TunnelGuard create_container(const vesk_base::DeviceDesc& remote) = 0;
  // The registered container of `remote`, or null.
  virtual TunnelGuard container_of(const DeviceId& remote) const = 0;
  // The remote's device from the device cache (memory, then the outer cache), or nothing;
  // `done` runs once, on any thread.
  virtual void device_of(const DeviceId& remote, std::function<void(std::optional<Device>)> done) const = 0;
  // The local device the TCP handshake packages carry.
  virtual Device local_device() const = 0;
  // The stack's TCP listeners, in order.
  virtual std::vector<TcpListenerEndpoints> tcp_listeners() const = 0;
  virtual StreamManager& stream_manager() = 0;
  // Answers a refused TcpAckConnection on its connection with `answer` (TcpAckAck result 1), in
  // the background; on failure the TCP tunnel of (the connection's local endpoint, the wildcard
  // TCP endpoint) is marked dead.
  virtual void refuse_tcp_ack(const std::shared_ptr<StreamContainer>& stream, AcceptInterfacePtr interface,
                              protocol::TcpAckAckConnection answer) = 0;
  virtual StreamBuilderFactory& stream_builders() = 0;
  virtual StreamCarrierFactory& stream_carriers() = 0;
};

}  // namespace vesk_wuq
