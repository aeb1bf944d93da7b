/*
 * Plays a proxy server for tests: it answers SynProxy boxes on a command endpoint and forwards
 * datagrams between the two ends of each pair without looking into them. open binds and starts the
 * interface, whose boxes come in through the on_udp methods; relay_for then finds or makes a
 * Relay, which has a socket and a thread running run_relay. mu_ guards the log, the settings and
 * the relay map, while each relay's own mutex guards its addresses. Where both are needed, mu_ is
 * taken first. The destructor joins the relay threads, since they use this object.
 */
#include "vesk_wuq/testing/proxy_double.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "vesk_base/base/log.h"
#include "vesk_base/base/time.h"
#include "vesk_base/objects/object_signer.h"
#include "vesk_wuq/interface/socket_addr.h"
#include "vesk_wuq/protocol/common/exchange.h"
#include "vesk_wuq/protocol/common/proxy.h"
#include "vesk_wuq/protocol/v0/proxy.h"

namespace vesk_wuq::testing {

namespace {
constexpr const char* kTarget = "vesk_wuq::testing::proxy_double";
using protocol::PackageBox;
using vesk_base::Endpoint;
using vesk_base::SocketAddr;
}  // namespace

// Shared by the relay map and the thread that serves it; the descriptor is closed by the
// destructor of ProxyDouble, not here.
struct ProxyDouble::Relay {
  int fd = -1;
  Endpoint endpoint;
  std::mutex mu;
  // The addresses the pair's SynProxies came from: only they may become ends.
  std::vector<vesk_base::IpAddr> admitted;
  // Filled by the first two admitted senders, in order of arrival, and not freed again while the
  // relay lives.
  std::array<std::optional<SocketAddr>, 2> ends;
  std::thread thread;
};

ZarvyResult<std::shared_ptr<ProxyDouble>> ProxyDouble::open(TestDevice identity, const Endpoint& command,
                                                            StackConfig config) {
  // The relay sockets are made as AF_INET on the command address, so only IPv4 can work.
  if (!command.is_udp() || !command.addr().is_ipv4()) {
    return ZarvyError(ZarvyErrorCode::InvalidParam, "proxy double listens on an IPv4 UDP endpoint");
  }
  std::shared_ptr<ProxyDouble> p(new ProxyDouble());
  p->identity_ = std::move(identity);
  VESK_TRY(p->interface_, udp::Interface::bind(command, std::nullopt, std::nullopt, config.interface.udp));
  p->device_ = p->identity_.device;
  if (!p->device_.mut_connect_info()) return ZarvyError(ZarvyErrorCode::InvalidParam, "proxy device without body");
  // Needs the bound interface, as the port may have been left to the system. The endpoint and the
  // time have to be in place before signing, since a later change to the body would not match the
  // signature.
  p->device_.mut_connect_info()->endpoints = {p->command_endpoint()};
  p->device_.body->update_time = vesk_base::zarvy_time_now();
  VESK_TRY(vesk_base::sign_and_set_named_object(*p->identity_.signer, p->device_,
                                                vesk_base::SignatureSource::ref_index(0)));
  // Made from the device after it was signed, and before start, because an exchange box that
  // arrives uses the key store at once.
  p->keystore_ = std::make_unique<Keystore>(p->identity_.key, p->device_, p->identity_.signer, config.keystore);
  p->interface_->start(p);
  return p;
}

// Stops the interface, then lets the relay threads see stopping_, which takes up to one 50 ms
// poll. The map is emptied under the lock but joined outside it. Each descriptor is closed only
// after its thread has ended, so no thread can poll a number that was given to another file.
ProxyDouble::~ProxyDouble() {
  interface_->stop();
  stopping_ = true;
  std::map<std::pair<uint32_t, vesk_base::KeyMixHash>, std::shared_ptr<Relay>> relays;
  {
    std::lock_guard lock(mu_);
    relays.swap(relays_);
  }
  for (auto& [key, relay] : relays) {
    if (relay->thread.joinable()) relay->thread.join();
    ::close(relay->fd);
  }
}

Endpoint ProxyDouble::command_endpoint() const {
  Endpoint ep = interface_->local();
  // Puts in the port really bound, which matters when `command` asked for port 0.
  ep.mut_addr().set_port(interface_->bound_port());
  return ep;
}

// Applies to SynProxies handled from now on; relays already open go on forwarding. An empty value
// ends the refusing.
void ProxyDouble::set_refuse(std::optional<ZarvyErrorCode> code) {
  std::lock_guard lock(mu_);
  refuse_ = code;
}

// While silent, a SynProxy is still logged but gets neither a relay nor an answer. This goes
// before a refusal set at the same time.
void ProxyDouble::set_silent(bool silent) {
  std::lock_guard lock(mu_);
  silent_ = silent;
}

std::vector<ProxyDouble::Logged> ProxyDouble::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

// Counts every SynProxy handled, so repeats, refused ones and those met with silence are included.
size_t ProxyDouble::syn_count() const {
  std::lock_guard lock(mu_);
  return log_.size();
}

// Counts pairs rather than requests: both sides of a pair and their repeats share one relay, and
// one that failed to open is not counted.
size_t ProxyDouble::relay_count() const {
  std::lock_guard lock(mu_);
  return relays_.size();
}

void ProxyDouble::on_udp_exchange_box(udp::UdpPackageBox box) {
  const auto& ex = box.box.packages.front().as<protocol::Exchange>();
  const protocol::DynamicPackage* p = udp::routing_package(box.box);
  const auto* syn = p ? p->get_if<protocol::SynProxy>() : nullptr;
  auto signer = ex.from_device_desc.desc_device_id();
  // The SynProxy must name the same peer as the exchange, the exchange must verify for that peer,
  // and its signer must be the box's remote. Only then is the key stored, so a dropped box leaves
  // neither a key nor a log entry. The null checks have to stay ahead of the uses.
  if (!syn || syn->to_peer_id != ex.to_device_id || !ex.verify(syn->to_peer_id) || !signer ||
      *signer != box.box.remote) {
    VESK_LOG_WARN(kTarget, "drop exchange box from {}", box.from.to_string());
    return;
  }
  keystore_->add_key(box.box.key, box.box.remote);
  (void)on_udp_package_box(box);
}

ZarvyResult<void> ProxyDouble::on_udp_package_box(const udp::UdpPackageBox& box) {
  const protocol::DynamicPackage* p = udp::routing_package(box.box);
  const auto* syn = p ? p->get_if<protocol::SynProxy>() : nullptr;
  if (!syn) return ZarvyError(ZarvyErrorCode::InvalidInput, "proxy double takes SynProxy only");
  std::optional<ZarvyErrorCode> refuse;
  bool silent;
  {
    // The settings are copied in the same locked step as the log entry. The lock must be gone
    // before relay_for, which takes mu_ itself.
    std::lock_guard lock(mu_);
    log_.push_back(Logged{syn->seq, box.box.remote, syn->to_peer_id, box.from});
    refuse = refuse_;
    silent = silent_;
  }
  if (silent) return {};
  // Repeats the request's seq and peer; below, either the proxy endpoint or the error is filled
  // in.
  protocol::AckProxy ack{syn->seq, syn->to_peer_id, std::nullopt, std::nullopt};
  if (refuse) {
    ack.err = *refuse;
  } else {
    auto relay = relay_for(*syn, box.from);
    if (relay) {
      ack.proxy_endpoint = *relay;
    } else {
      ack.err = relay.error().code();
    }
  }
  // Goes back under the key of the request, through the interface it came in by, to the address it
  // came from.
  PackageBox answer(box.box.remote, box.box.key);
  answer.push(std::move(ack));
  auto sent = box.interface->send_box_to(protocol::PackageBoxEncodeContext{}, answer, box.from);
  if (!sent) VESK_LOG_WARN(kTarget, "send to {} failed: {}", box.from.to_string(), sent.error().to_string());
  return {};
}

ZarvyResult<Endpoint> ProxyDouble::relay_for(const protocol::SynProxy& syn, const Endpoint& source) {
  std::lock_guard lock(mu_);
  // Both devices of a pair send the same seq and mix key, so the second one, or a repeat, finds
  // the relay the first one opened and gets the same endpoint.
  auto key = std::pair{syn.seq.value, syn.mix_key.mix_hash()};
  auto it = relays_.find(key);
  if (it != relays_.end()) {
    std::lock_guard relay_lock(it->second->mu);
    auto& admitted = it->second->admitted;
    // Admits the IP address without the port, so an end may send its data from another port than
    // its SynProxy. A repeat adds nothing.
    if (std::find(admitted.begin(), admitted.end(), source.addr().ip()) == admitted.end()) {
      admitted.push_back(source.addr().ip());
    }
    return it->second->endpoint;
  }
  // mu_ stays held until the relay is in the map, so two SynProxies handled at once cannot open
  // two relays for one pair.
  auto relay = std::make_shared<Relay>();
  relay->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (relay->fd < 0) return ZarvyError(ZarvyErrorCode::IoError, std::strerror(errno));
  Endpoint bind_at(vesk_base::Protocol::Udp, interface_->local().addr().ip(), 0);
  sockaddr_storage ss{};
  socklen_t len = interface_internal::to_sockaddr(bind_at.addr(), ss);
  if (::bind(relay->fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::getsockname(relay->fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    // The error is built before the close, which could overwrite errno.
    ZarvyError e(ZarvyErrorCode::IoError, std::strerror(errno));
    ::close(relay->fd);
    return e;
  }
  relay->endpoint = Endpoint(vesk_base::Protocol::Udp, interface_internal::from_sockaddr(ss));
  // No lock on the relay is needed yet: neither its thread nor the map knows it.
  relay->admitted.push_back(source.addr().ip());
  relays_.emplace(key, relay);
  relay->thread = std::thread([this, relay] { run_relay(relay); });
  VESK_LOG_DEBUG(kTarget, "relay {} for {} from {}", relay->endpoint.to_string(), syn.seq.to_string(),
                 source.to_string());
  return relay->endpoint;
}

// Takes one datagram at a time, and each one read ends up in either relayed_ or dropped_. Say X
// and then Y, both admitted, send first: X takes the first place and its datagram is dropped for
// want of a second end, Y takes the other and its datagram goes to X, and from then on X reaches
// Y.
void ProxyDouble::run_relay(const std::shared_ptr<Relay>& relay) {
  std::vector<uint8_t> buf(udp::kUdpBufferSize);
  while (!stopping_.load()) {
    pollfd pfd{relay->fd, POLLIN, 0};
    int n = ::poll(&pfd, 1, 50);
    if (n <= 0) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t got = ::recvfrom(relay->fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    // Only errors are skipped; an empty datagram has length 0 and is passed on like any other.
    if (got < 0) continue;
    SocketAddr from = interface_internal::from_sockaddr(ss);
    std::optional<SocketAddr> to;
    {
      std::lock_guard lock(relay->mu);
      auto& ends = relay->ends;
      if (ends[0] == from) {
        // Still empty while the other end has not been heard, in which case the datagram counts as
        // dropped below.
        to = ends[1];
      } else if (ends[1] == from) {
        to = ends[0];
      } else if (std::find(relay->admitted.begin(), relay->admitted.end(), from.ip()) != relay->admitted.end()) {
        // A new end, while a place is free.
        if (!ends[0]) {
          ends[0] = from;
        } else if (!ends[1]) {
          ends[1] = from;
          to = ends[0];
        }
      }
    }
    // Also reached by senders that were not admitted, and by a third one when both places are
    // taken.
    if (!to) {
      ++dropped_;
      continue;
    }
    sockaddr_storage dst{};
    socklen_t dst_len = interface_internal::to_sockaddr(*to, dst);
    // Counted before it leaves: a test that already holds what it carried must find it counted,
    // and this thread may be put aside between the send and a count after it.
    ++relayed_;
    // Sent from the relay's own socket, so the receiver sees the relay's endpoint as the source,
    // not the other end.
    if (::sendto(relay->fd, buf.data(), static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&dst), dst_len) !=
        got) {
      // A failed or short send is moved from one counter to the other, so relayed_ can for a
      // moment be one too high.
      --relayed_;
      ++dropped_;
    }
  }
}

}  // namespace vesk_wuq::testing
