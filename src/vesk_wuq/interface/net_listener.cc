#include "vesk_wuq/interface/net_listener.h"

#include "vesk_base/base/log.h"

namespace vesk_wuq::interface {

namespace {
constexpr const char* kTarget = "vesk_wuq::interface::net_listener";

// The mapped port of the first entry equal to `ep`, taken out of the list.
std::optional<uint16_t> take_mapping(std::optional<PortMapping>& mapping, const Endpoint& ep) {
  if (!mapping) return std::nullopt;
  for (auto it = mapping->begin(); it != mapping->end(); ++it) {
    if (it->first == ep) {
      uint16_t port = it->second;
      mapping->erase(it);
      return port;
    }
  }
  return std::nullopt;
}
}  // namespace

ZarvyResult<NetListener> NetListener::open(const DeviceId& local, const UdpInterfaceConfig& config,
                                           const std::vector<Endpoint>& endpoints, std::optional<PortMapping> mapping,
                                           const vesk_base::Clock& clock, const SocketNamespace& ns) {
  const std::string self = "NetListener{local:" + local.to_string() + "}";
  if (endpoints.empty()) {
    ZarvyError e(ZarvyErrorCode::InvalidParam, "no endpoint");
    VESK_LOG_WARN(kTarget, "{} bind failed for {}", self, e.to_string());
    return e;
  }
  NetListener l;
  l.inner_ = std::make_shared<Inner>(local);
  for (size_t i = 0; i < endpoints.size(); ++i) {
    const Endpoint& ep = endpoints[i];
    Endpoint bind_on = ep;
    std::optional<Endpoint> outer;
    if (ep.is_mapped_wan()) {
      std::optional<ZarvyError> bad;
      if (i + 1 >= endpoints.size()) {
        bad = ZarvyError(ZarvyErrorCode::InvalidParam, "mapped wan endpoint " + ep.to_string() + " has no local endpoint");
      } else {
        const Endpoint& next = endpoints[i + 1];
        if (!next.is_same_ip_version(ep) || next.protocol() != ep.protocol() || next.is_static_wan()) {
          bad = ZarvyError(ZarvyErrorCode::InvalidParam,
                           "mapped wan endpoint " + ep.to_string() + " has invalid local endpoint " + next.to_string());
        }
      }
      if (bad) {
        VESK_LOG_WARN(kTarget, "{} bind on {} failed for {}", self, ep.to_string(), bad->to_string());
        ++i;  // both entries are skipped
        continue;
      }
      bind_on = endpoints[++i];
      outer = ep;
    }
    const std::optional<uint16_t> mapped = take_mapping(mapping, ep);
    ZarvyResult<void> bound;
    if (bind_on.is_tcp()) {
      auto t = tcp::Listener::bind(bind_on, outer, mapped, ns);
      if (t) {
        l.inner_->tcp.push_back(*t);
      } else {
        bound = t.error();
      }
    } else if (bind_on.is_udp()) {
      auto u = udp::Interface::bind(bind_on, outer, mapped, config, clock, ns);
      if (u) {
        l.inner_->udp.push_back(*u);
      } else {
        bound = u.error();
      }
    } else {
      bound = ZarvyError(ZarvyErrorCode::InvalidParam, "endpoint neither tcp nor udp");
    }
    if (bound) {
      VESK_LOG_INFO(kTarget, "NetListener{{local:{}}} bind on {} success", bind_on.to_string(), ep.to_string());
    } else {
      VESK_LOG_WARN(kTarget, "NetListener{{local:{}}} bind on {} failed for {}", bind_on.to_string(), ep.to_string(),
                    bound.error().to_string());
    }
  }
  return l;
}

void NetListener::start(std::weak_ptr<udp::UdpReceiver> udp_receiver, std::weak_ptr<tcp::TcpReceiver> tcp_receiver,
                        vesk_base::AlarmFactory& alarms, Duration accept_timeout) const {
  for (const auto& u : inner_->udp) u->start(udp_receiver);
  for (const auto& t : inner_->tcp) t->start(tcp_receiver, alarms, accept_timeout);
}

void NetListener::stop() const {
  for (const auto& u : inner_->udp) u->stop();
  for (const auto& t : inner_->tcp) t->stop();
}

udp::UpdateOuterResult NetListener::update_outer(const Endpoint& local, const Endpoint& outer) const {
  std::shared_ptr<udp::Interface> iface;
  for (const auto& u : inner_->udp) {
    if (u->local() == local) {
      iface = u;
      break;
    }
  }
  if (!iface) return udp::UpdateOuterResult::None;
  const udp::UpdateOuterResult r = iface->update_outer(outer);
  if (r == udp::UpdateOuterResult::None) return r;
  for (const auto& t : inner_->tcp) {
    const Endpoint tl = t->local();
    Endpoint carried(vesk_base::Protocol::Tcp, outer.addr());
    if (local.addr().is_ipv6()) {
      if (!tl.addr().is_ipv6()) continue;
      carried.mut_addr().set_port(tl.addr().port());
    } else {
      if (!t->mapping_port() || tl.addr().is_ipv6() || tl.addr().ip() != local.addr().ip()) continue;
      carried.mut_addr().set_port(*t->mapping_port());
    }
    (void)t->update_outer(carried);
  }
  return r;
}

EndpointSet NetListener::endpoints() const {
  EndpointSet set;
  // An endpoint bound on port 0 is published with the port the system chose: port 0 reaches
  // nobody.
  auto add = [&](Endpoint local, uint16_t bound_port, const std::optional<Endpoint>& outer) {
    if (local.addr().port() == 0) local.mut_addr().set_port(bound_port);
    if (local.addr().is_ipv4()) set.insert(local);
    if (outer) set.insert(*outer);
  };
  for (const auto& u : inner_->udp) add(u->local(), u->bound_port(), u->outer());
  for (const auto& t : inner_->tcp) add(t->local(), t->bound_port(), t->outer());
  return set;
}

ZarvyResult<NetManager> NetManager::open(const DeviceId& local, const UdpInterfaceConfig& config,
                                         const std::vector<Endpoint>& endpoints, std::optional<PortMapping> mapping,
                                         const vesk_base::Clock& clock, const SocketNamespace& ns) {
  VESK_TRY(NetListener l, NetListener::open(local, config, endpoints, std::move(mapping), clock, ns));
  return NetManager(std::move(l));
}

NetListener NetManager::listener() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->listener;
}

}  // namespace vesk_wuq::interface
