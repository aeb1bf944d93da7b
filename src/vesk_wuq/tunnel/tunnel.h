// The face every tunnel shows, whatever carries it: a channel to one remote device over one
// pair of endpoints, its state (Connecting, Active with the remote's timestamp, Dead), its proxy
// kind, and the owner it reports its own state changes to. A tunnel is held through
// DynamicTunnel, a cheap shared handle; its owner (the remote's tunnel container) implements
// TunnelOwner.
//
//   DynamicTunnel t = container.create_tunnel(pair, ProxyType::none()).value();
//   if (t->state().is_active()) VESK_TRY(t->send_package(std::move(package)));
//   TunnelState seen = t->state();
//   ...                                    // a send failed: give up on what we saw
//   t->mark_dead(seen);                     // Dead only if nothing changed meanwhile
//
// Every operation is synchronous and none blocks on the network. Implementations keep their
// state behind one short-held lock and call their owner only after releasing it, so an owner
// may call straight back into the tunnel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>

#include "vesk_base/base/endpoint.h"
#include "vesk_base/objects/device.h"
#include "vesk_wuq/protocol/package.h"
#include "vesk_wuq/types/types.h"

namespace vesk_wuq {

using vesk_base::DeviceId;
using vesk_base::Endpoint;

// A tunnel's state, passed by value. A tunnel never leaves Dead.
class TunnelState {
 public:
  enum class Kind : uint8_t { Connecting, Active, Dead };

  static constexpr TunnelState connecting() { return TunnelState(Kind::Connecting, 0); }
  // `remote_timestamp`: the remote's zarvy time as its latest handshake announced it.
  static constexpr TunnelState active(uint64_t remote_timestamp) { return TunnelState(Kind::Active, remote_timestamp); }
  static constexpr TunnelState dead() { return TunnelState(Kind::Dead, 0); }

  constexpr Kind kind() const { return kind_; }
  constexpr bool is_connecting() const { return kind_ == Kind::Connecting; }
  constexpr bool is_active() const { return kind_ == Kind::Active; }
  constexpr bool is_dead() const { return kind_ == Kind::Dead; }
  // The remote timestamp of an Active state, 0 otherwise.
  constexpr uint64_t remote_timestamp() const { return remote_timestamp_; }

  // "Connecting", "Active(<timestamp>)" or "Dead".
  std::string to_string() const;
  friend constexpr bool operator==(const TunnelState&, const TunnelState&) = default;

 private:
  constexpr TunnelState(Kind k, uint64_t t) : remote_timestamp_(t), kind_(k) {}
  uint64_t remote_timestamp_;
  Kind kind_;
};

// How a tunnel reaches its remote, fixed when it is made. The tags are those of the wire and of
// stored records: None 0, Active 1 (a proxy the connecting side chose), Passive 2 (a proxy
// through which the called side is reached).
class ProxyType {
 public:
  enum class Kind : uint8_t { None = 0, Active = 1, Passive = 2 };

  static ProxyType none() { return ProxyType(Kind::None, std::nullopt); }
  static ProxyType active(DeviceId proxy) { return ProxyType(Kind::Active, std::move(proxy)); }
  static ProxyType passive(DeviceId proxy) { return ProxyType(Kind::Passive, std::move(proxy)); }

  Kind kind() const { return kind_; }
  uint8_t tag() const { return static_cast<uint8_t>(kind_); }
  bool is_none() const { return kind_ == Kind::None; }
  // The proxy device of Active and Passive.
  const std::optional<DeviceId>& proxy() const { return proxy_; }

  // "None", "Active(<base58 id>)" or "Passive(<base58 id>)".
  std::string to_string() const;
  friend bool operator==(const ProxyType&, const ProxyType&) = default;

 private:
  ProxyType(Kind k, std::optional<DeviceId> p) : proxy_(std::move(p)), kind_(k) {}
  std::optional<DeviceId> proxy_;
  Kind kind_;
};

class Tunnel;

// An owned, copyable handle on one tunnel of either kind: copies reach the same tunnel object.
// Empty only when default-made or moved from.
class DynamicTunnel {
 public:
  DynamicTunnel() = default;
  explicit DynamicTunnel(std::shared_ptr<Tunnel> t) : tunnel_(std::move(t)) {}

  Tunnel* operator->() const { return tunnel_.get(); }
  Tunnel& operator*() const { return *tunnel_; }
  const Tunnel& as_ref() const { return *tunnel_; }
  explicit operator bool() const { return tunnel_ != nullptr; }
  // The concrete tunnel behind the handle, or null when it is of another kind.
  template <class T>
  std::shared_ptr<T> as() const {
    return std::dynamic_pointer_cast<T>(tunnel_);
  }
  // Whether both handles reach the same tunnel object.
  bool ptr_eq(const DynamicTunnel& other) const;
  const std::shared_ptr<Tunnel>& shared() const { return tunnel_; }

 private:
  std::shared_ptr<Tunnel> tunnel_;
};

// The owner a tunnel reports to: the tunnel container of its remote device.
class TunnelOwner {
 public:
  virtual ~TunnelOwner() = default;
  // The tunnel changed its state on its own (never by `reset`); called with no tunnel lock
  // held, so the owner may call back into the tunnel. `to` is Active or Dead.
  virtual void sync_tunnel_state(const DynamicTunnel& tunnel, TunnelState from, TunnelState to) = 0;
  // A new handle on the same owner, which a tunnel keeps until it dies.
  virtual std::shared_ptr<TunnelOwner> clone_as_tunnel_owner() = 0;
};

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  virtual ~Tunnel() = default;

  // "UdpTunnel{local:<ep>,remote:<ep>}" or "TcpTunnel{remote_device:<id>, local:<ep>, remote:<ep>}";
  // every log line of a tunnel begins with it.
  virtual std::string to_string() const = 0;
  // The endpoints, fixed at creation.
  virtual const Endpoint& local() const = 0;
  virtual const Endpoint& remote() const = 0;
  // A snapshot of the state.
  virtual TunnelState state() const = 0;
  // Fixed at creation; None for every TCP tunnel.
  virtual ProxyType proxy() const = 0;
  // Sends one package in a box of its own. Fails ErrorState unless Active; the package is
  // consumed in every case.
  virtual ZarvyResult<void> send_package(protocol::DynamicPackage package) = 0;
  // Bytes the caller leaves free at the front of a raw-data buffer: 8 (UDP), 2 (TCP).
  virtual size_t raw_data_header_len() const = 0;
  // Sends `buffer` as raw data, its header written into the free room at its front; the bytes
  // sent. Fails ErrorState unless Active.
  virtual ZarvyResult<size_t> send_raw_data(MutByteSpan buffer) = 0;
  // One send pass to the remote, in order: each stream package in a box of its own (results[i]:
  // its payload's size, or send_package's error), each raw-data buffer as send_raw_data sends
  // it (results[i]: its result). A UDP tunnel hands the pass to its socket at once; this form
  // sends one at a time.
  virtual void send_session_datas(std::span<const protocol::SessionData> packages,
                                  std::span<ZarvyResult<size_t>> results) {
    for (size_t i = 0; i < packages.size(); ++i) {
      auto r = send_package(protocol::DynamicPackage(packages[i]));
      results[i] = r ? ZarvyResult<size_t>(packages[i].payload.size()) : ZarvyResult<size_t>(r.error());
    }
  }
  virtual void send_raw_datas(std::span<const MutByteSpan> buffers, std::span<ZarvyResult<size_t>> results) {
    for (size_t i = 0; i < buffers.size(); ++i) results[i] = send_raw_data(buffers[i]);
  }
  // A user asks that the tunnel keep itself alive; retains are counted.
  virtual void retain_keeper() = 0;
  // Gives back one earlier retain.
  virtual void release_keeper() = 0;
  // Dead only when the state is still `seen` (an Active one with the same timestamp); the owner
  // is then told (seen => Dead). A Dead `seen` does nothing.
  virtual void mark_dead(TunnelState seen) = 0;
  // Dead at once, the owner not told (a TCP tunnel only when Active).
  virtual void reset() = 0;
  // 1472 (UDP) or 1460 (TCP).
  virtual size_t mtu() const = 0;

  // A handle on this tunnel (it lives in a shared_ptr).
  DynamicTunnel handle() { return DynamicTunnel(shared_from_this()); }
};

namespace tunnel_internal {
// The remote timestamp a handshake carries: the update time of its device object's body. The
// device must be the sender the box or connection names (InvalidInput "<kind> device is not the
// sender"), or anyone holding a key could speak for another device; a bodiless one is refused.
ZarvyResult<uint64_t> handshake_timestamp(const vesk_base::Device& d, const DeviceId& sender, std::string_view kind);
}  // namespace tunnel_internal

}  // namespace vesk_wuq

template <>
struct fmt::formatter<vesk_wuq::TunnelState> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vesk_wuq::TunnelState& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<vesk_wuq::ProxyType> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vesk_wuq::ProxyType& p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(p.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<vesk_wuq::Tunnel> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vesk_wuq::Tunnel& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(t.to_string(), ctx);
  }
};
