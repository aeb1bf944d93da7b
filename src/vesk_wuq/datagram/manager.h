// The stack's datagram service: the table of bound vports, and the dispatch of every received
// Datagram package to the tunnel bound on its target vport. Vports below 1024 stay bound once
// bound (1 is the named-data channels', 3 the echo responder's). Thread-safe: binds are
// serialised, dispatch takes the table's read lock only for the lookup.
//
//   auto manager = DatagramManager::create(config.datagram, route, clock);
//   VESK_TRY(DatagramTunnelGuard guard, manager->bind(0));   // a random vport
//   guard.tunnel().send_to(bytes, options, remote, 3);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <shared_mutex>

#include "vesk_wuq/datagram/tunnel.h"

namespace vesk_wuq {

class DatagramManager;

// A user's hold on a bound vport; dropping its last copy unbinds the vport (not below 1024).
class DatagramTunnelGuard {
 public:
  DatagramTunnel& tunnel() const { return *impl_->tunnel; }
  uint16_t vport() const { return impl_->tunnel->vport(); }

 private:
  friend class DatagramManager;
  struct Impl {
    std::shared_ptr<DatagramTunnel> tunnel;
    // The manager may be gone first (the stack ended): then there is nothing to unbind from.
    std::weak_ptr<DatagramManager> manager;
    ~Impl();
  };
  explicit DatagramTunnelGuard(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

class DatagramManager : public std::enable_shared_from_this<DatagramManager> {
 public:
  // The receive queue of every tunnel it binds.
  static constexpr size_t kTunnelQueue = 100;

  static std::shared_ptr<DatagramManager> create(const DatagramConfig& config, DatagramRoute& route,
                                                 const vesk_base::Clock& clock);

  // vport 0 draws a free one from the random range. AddrInUse "the vport is in-use" or "try
  // random-vport failed".
  ZarvyResult<DatagramTunnelGuard> bind(uint16_t vport);
  void unbind(uint16_t vport);
  // ErrorState "no datagram-tunnel bind" for a vport nobody bound.
  ZarvyResult<OnPackageResult> on_package(const protocol::Datagram& package, const DeviceId& remote,
                                          bool plaintext);
  // Runs every tunnel's fragment expiry (the shell's timer).
  void expired_clear();

  bool is_bound(uint16_t vport) const;

 private:
  DatagramManager(const DatagramConfig& config, DatagramRoute& route, const vesk_base::Clock& clock);

  DatagramConfig config_;
  DatagramRoute& route_;
  const vesk_base::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<uint16_t, std::shared_ptr<DatagramTunnel>> tunnels_;
  std::mt19937 rng_;
};

}  // namespace vesk_wuq
