// The stack's bound endpoints: one UDP interface per local UDP endpoint and one TCP listener per
// local TCP endpoint, a mapped WAN endpoint paired with the local endpoint that follows it as its
// first outer endpoint, mapped ports handed out from the port mapping list. An outer endpoint a
// super node reports for a UDP interface is carried over to the TCP listeners it concerns, and
// the endpoints the device is published at are read from here.
//
//   VESK_TRY(NetManager net, NetManager::open(local_id, config.interface.udp, endpoints, std::nullopt));
//   net.listener().start(udp_receiver, tcp_receiver, alarms, config.tunnel.container.tcp_accept_timeout);
//   if (net.listener().update_outer(local, outer) != udp::UpdateOuterResult::None) republish();
//
// The lists are fixed once `open` returns, so they are read without a lock; each interface and
// listener guards its own outer endpoint. A failed bind is logged and skipped, not fatal.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "vesk_wuq/interface/tcp.h"
#include "vesk_wuq/interface/udp.h"

namespace vesk_wuq::interface {

using vesk_base::Endpoint;

struct EndpointLess {
  bool operator()(const Endpoint& a, const Endpoint& b) const { return (a <=> b) < 0; }
};
using EndpointSet = std::set<Endpoint, EndpointLess>;

// Entries of (endpoint, mapped port); each serves the first endpoint equal to its own.
using PortMapping = std::vector<std::pair<Endpoint, uint16_t>>;

class NetListener {
 public:
  // InvalidParam "no endpoint" for an empty list; otherwise whatever could be bound, in `ns`. The
  // UDP interfaces read `clock` (it outlives them).
  static ZarvyResult<NetListener> open(const DeviceId& local, const UdpInterfaceConfig& config,
                                       const std::vector<Endpoint>& endpoints, std::optional<PortMapping> mapping,
                                       const vesk_base::Clock& clock = vesk_base::real_clock(),
                                       const SocketNamespace& ns = SocketNamespace::of_this_thread());

  // Every UDP interface, then every TCP listener, in list order; the listeners' accept time-out
  // runs on `alarms`' time, which outlive them.
  void start(std::weak_ptr<udp::UdpReceiver> udp_receiver, std::weak_ptr<tcp::TcpReceiver> tcp_receiver,
             vesk_base::AlarmFactory& alarms, Duration accept_timeout) const;
  // Stops the listeners' and interfaces' threads.
  void stop() const;
  // The outer endpoint of the UDP interface bound on `local`; a change is carried to the TCP
  // listeners: IPv6 ones all (with their own port), IPv4 ones of the same address that have a
  // mapped port (with that port).
  udp::UpdateOuterResult update_outer(const Endpoint& local, const Endpoint& outer) const;
  // IPv4 local endpoints (with the chosen port where bound on port 0) and every outer endpoint,
  // sorted, without duplicates; IPv6 local endpoints are never published.
  EndpointSet endpoints() const;

  const std::vector<std::shared_ptr<udp::Interface>>& udp() const { return inner_->udp; }
  const std::vector<std::shared_ptr<tcp::Listener>>& tcp() const { return inner_->tcp; }

 private:
  struct Inner {
    explicit Inner(DeviceId id) : local(std::move(id)) {}
    DeviceId local;
    std::vector<std::shared_ptr<udp::Interface>> udp;
    std::vector<std::shared_ptr<tcp::Listener>> tcp;
  };
  std::shared_ptr<Inner> inner_;
};

// The stack's holder of the current listener.
class NetManager {
 public:
  static ZarvyResult<NetManager> open(const DeviceId& local, const UdpInterfaceConfig& config,
                                      const std::vector<Endpoint>& endpoints, std::optional<PortMapping> mapping,
                                      const vesk_base::Clock& clock = vesk_base::real_clock(),
                                      const SocketNamespace& ns = SocketNamespace::of_this_thread());
  // A copy of the current listener's handle.
  NetListener listener() const;

 private:
  explicit NetManager(NetListener l) : inner_(std::make_shared<Inner>(std::move(l))) {}
  struct Inner {
    explicit Inner(NetListener l) : listener(std::move(l)) {}
    mutable std::shared_mutex mutex;
    NetListener listener;
  };
  std::shared_ptr<Inner> inner_;
};

}  // namespace vesk_wuq::interface
