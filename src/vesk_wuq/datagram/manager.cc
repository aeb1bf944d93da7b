/*
 * Binds vports to tunnels and passes received packages on by target vport. bind creates a tunnel,
 * enters it in the table and returns a guard, whose last copy calls back into unbind. Table
 * changes take mu_ exclusively, lookups take it shared. Received packages and expiry are handled
 * after mu_ is released, on shared_ptr copies that keep a tunnel alive if it is unbound meanwhile.
 */
#include "vesk_wuq/datagram/manager.h"

#include <mutex>
#include <vector>

#include "vesk_base/base/log.h"

namespace vesk_wuq {

namespace {
constexpr const char* kTarget = "vesk_wuq::datagram::manager";
constexpr uint16_t kReservedBelow = 1024;
}  // namespace

DatagramTunnelGuard::Impl::~Impl() {
  // The members are still alive in the destructor body, so the tunnel can give its vport, and the
  // erase in unbind does not destroy it while mu_ is held.
  if (auto m = manager.lock()) m->unbind(tunnel->vport());
}

std::shared_ptr<DatagramManager> DatagramManager::create(const DatagramConfig& config,
                                                         DatagramRoute& route,
                                                         const vesk_base::Clock& clock) {
  // The constructor is private, so make_shared cannot reach it; shared ownership is what
  // weak_from_this in bind depends on.
  return std::shared_ptr<DatagramManager>(new DatagramManager(config, route, clock));
}

DatagramManager::DatagramManager(const DatagramConfig& config, DatagramRoute& route,
                                 const vesk_base::Clock& clock)
    : config_(config), route_(route), clock_(clock), rng_(std::random_device{}()) {}

ZarvyResult<DatagramTunnelGuard> DatagramManager::bind(uint16_t vport) {
  // One exclusive lock spans check and insert, so two callers cannot take the same vport; it also
  // guards rng_.
  std::unique_lock lock(mu_);
  if (vport == 0) {
    const uint16_t lo = config_.min_random_vport;
    const uint16_t hi = config_.max_random_vport;  // exclusive
    bool found = false;
    // Keeps the distribution's bounds in order: a range of 5 to 8 draws 5, 6 or 7, and an empty
    // one falls through to the failure.
    if (hi > lo) {
      std::uniform_int_distribution<uint32_t> draw(lo, static_cast<uint32_t>(hi) - 1);
      // A draw that hits a bound vport uses up a try, so this can fail while free vports remain.
      for (uint64_t i = 0; i < config_.random_vport_tries; ++i) {
        const auto v = static_cast<uint16_t>(draw(rng_));
        if (!tunnels_.count(v)) {
          vport = v;
          found = true;
          break;
        }
      }
    }
    if (!found) {
      VESK_LOG_WARN(kTarget, "datagram bind random-vport failed.");
      return ZarvyError(ZarvyErrorCode::AddrInUse, "try random-vport failed");
    }
  } else if (tunnels_.count(vport)) {
    return ZarvyError(ZarvyErrorCode::AddrInUse, "the vport is in-use");
  }
  auto tunnel = std::make_shared<DatagramTunnel>(vport, kTunnelQueue, config_, route_, clock_);
  tunnels_.emplace(vport, tunnel);
  auto impl = std::make_shared<DatagramTunnelGuard::Impl>();
  impl->tunnel = std::move(tunnel);
  impl->manager = weak_from_this();
  return DatagramTunnelGuard(std::move(impl));
}

void DatagramManager::unbind(uint16_t vport) {
  // Dropping the guard of such a vport ends here too: its tunnel stays in the table and goes on
  // receiving.
  if (vport < kReservedBelow) return;
  std::unique_lock lock(mu_);
  tunnels_.erase(vport);
}

bool DatagramManager::is_bound(uint16_t vport) const {
  std::shared_lock lock(mu_);
  return tunnels_.count(vport) != 0;
}

ZarvyResult<OnPackageResult> DatagramManager::on_package(const protocol::Datagram& package,
                                                         const DeviceId& remote, bool plaintext) {
  std::shared_ptr<DatagramTunnel> tunnel;
  {
    std::shared_lock lock(mu_);
    auto it = tunnels_.find(package.to_vport);
    if (it != tunnels_.end()) tunnel = it->second;
  }
  if (!tunnel) {
    VESK_LOG_WARN(kTarget, "datagram recv data to unknown vport: {}, from: {}.", package.to_vport,
                  remote.to_string());
    return ZarvyError(ZarvyErrorCode::ErrorState, "no datagram-tunnel bind");
  }
  // Runs without mu_, because delivery may call the reader's waker, which can then bind or drop a
  // guard without deadlock.
  return tunnel->on_package(package, remote, plaintext);
}

void DatagramManager::expired_clear() {
  std::vector<std::shared_ptr<DatagramTunnel>> all;
  {
    std::shared_lock lock(mu_);
    for (const auto& [v, t] : tunnels_) all.push_back(t);
  }
  for (const auto& t : all) t->expired_clear();
}

}  // namespace vesk_wuq
