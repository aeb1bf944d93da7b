// The common face of the builders that reach a remote device or answer it (connect and accept,
// of tunnels and of streams), and of the per-endpoint-pair actions a connect builder runs. The
// holder of a running builder (a tunnel container, a stream container) reads its state and
// sequence through TunnelBuilder and learns its outcome through `wait_establish`.
//
//   builder->wait_establish([](ZarvyResult<void> r) { if (r) on_established(); });
//
//   // inside a builder
//   BuilderStateCell cell_;                      // Connecting
//   cell_.set(TunnelBuilderState::Establish);   // wakes every waiter, after its lock
//
// The builders run on the shell's tasks; the outcome is delivered by callback so that the
// container, which holds builders, stays free of the runtime.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "vesk_base/base/endpoint.h"
#include "vesk_base/base/error.h"
#include "vesk_wuq/protocol/package.h"
#include "vesk_wuq/protocol/package_box.h"
#include "vesk_wuq/tunnel/tunnel.h"

namespace vesk_wuq {

// Moves once: Connecting to Establish or to Closed.
enum class TunnelBuilderState : uint8_t { Connecting = 0, Establish = 1, Closed = 2 };

// "Connecting", "Establish" or "Closed".
std::string_view to_string(TunnelBuilderState s);

// Called once with the outcome of a builder: success once Establish, Failed "builder failed"
// once Closed.
using EstablishCallback = std::function<void(ZarvyResult<void>)>;

class TunnelBuilder {
 public:
  virtual ~TunnelBuilder() = default;
  // An AckProxy from the proxy device `proxy`.
  virtual ZarvyResult<OnPackageResult> on_package(const protocol::AckProxy& package, const DeviceId& proxy) = 0;
  // The sequence of the builder's handshake.
  virtual TempSeq sequence() const = 0;
  virtual TunnelBuilderState state() const = 0;
  // Runs `done` with the outcome: at once, on this thread, when the builder has already moved;
  // otherwise on the thread that moves it, after the builder's lock is released.
  virtual void wait_establish(EstablishCallback done) = 0;
  // A call from the remote, forwarded by a super node while this builder runs, with the
  // caller's box from its payload. Builders that take no calls refuse it.
  virtual ZarvyResult<void> on_called(const protocol::SnCalled& called, const protocol::PackageBox& caller_box) {
    (void)called, (void)caller_box;
    return ZarvyError(ZarvyErrorCode::NotSupport, "builder takes no call");
  }
};

// One try of a connect builder: the tunnel of one endpoint pair.
class BuildTunnelAction {
 public:
  virtual ~BuildTunnelAction() = default;
  // "SynUdpTunnel{tunnel:...}" or "ConnectTunnel{tunnel:...}".
  virtual std::string to_string() const = 0;
  // The endpoints of the tunnel the action builds.
  virtual const Endpoint& local() const = 0;
  virtual const Endpoint& remote() const = 0;
};

// The state every builder keeps with its waiters, and the one `wait_establish` of all of them.
// Thread-safe; the waiters run after the lock is released, so they may read the state again.
class BuilderStateCell {
 public:
  TunnelBuilderState get() const;
  // Moves out of Connecting and wakes the waiters; false (and nothing changes) when the state
  // already moved or `to` is Connecting.
  bool set(TunnelBuilderState to);
  void wait_establish(EstablishCallback done);

  // The outcome a state gives a waiter: nothing for Connecting.
  static std::optional<ZarvyResult<void>> outcome(TunnelBuilderState s);

 private:
  mutable std::mutex mutex_;
  TunnelBuilderState state_ = TunnelBuilderState::Connecting;
  std::vector<EstablishCallback> waiters_;
};

}  // namespace vesk_wuq
