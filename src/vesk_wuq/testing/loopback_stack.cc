/*
 * Assembles a working transport stack on real sockets inside the test process. UDP packets go from
 * the interface through the package entry to the tunnel manager, and accepted TCP connections
 * reach the manager through `on_tcp_interface`. Containers call back into this object for devices,
 * keys, alarms and builders, and to deliver what arrives for the layers above. `mu_` guards the
 * datagram record and the stream upper; the hooks are read without it, so they must be set before
 * traffic starts.
 */
#include "vesk_wuq/testing/loopback_stack.h"

#include "vesk_base/base/time.h"
#include "vesk_base/objects/object_signer.h"
#include "vesk_runtime/runtime.h"

namespace vesk_wuq::testing {

std::shared_ptr<LoopbackStack> LoopbackStack::open(uint8_t n, vesk_base::IpAddr ip, StackConfig config) {
  return open(secp_device(n), ip, std::move(config));
}

std::shared_ptr<LoopbackStack> LoopbackStack::open(TestDevice dev, vesk_base::IpAddr ip, StackConfig config) {
  // The constructor is private, which rules out make_shared here.
  std::shared_ptr<LoopbackStack> s(new LoopbackStack());
  s->config_ = config;
  s->dev_ = std::move(dev);
  s->alarms_ = std::make_unique<vesk_runtime::WorkerAlarmFactory>();
  s->keystore_ = std::make_unique<Keystore>(s->dev_.key, s->dev_.device, s->dev_.signer, config.keystore);
  // The cache takes a raw pointer to the key store, so the key store is made first; being declared
  // before the cache, it is also destroyed after it.
  s->cache_ = std::make_unique<DeviceCache>(config.device_cache, vesk_base::real_clock(), nullptr, s->keystore_.get());
  auto bound = udp::Interface::bind(Endpoint(vesk_base::Protocol::Udp, ip, 0), std::nullopt, std::nullopt,
                                    config.interface.udp);
  // A failed bind gives the caller a null pointer, not an error, and the half-built stack is
  // destroyed on return.
  if (!bound) return nullptr;
  s->interface = *bound;
  s->greeting_.attach(s, s->interface->local());
  auto listener = interface::tcp::Listener::bind(Endpoint(vesk_base::Protocol::Tcp, ip, 0), std::nullopt, std::nullopt);
  if (!listener) return nullptr;
  s->tcp_listener = *listener;
  s->tcp_io_ = std::make_shared<interface::tcp::WorkerTunnelIo>(*s->keystore_, interface::SocketNamespace::of_this_thread(),
                                                              *s->alarms_);
  // The device names the ports the system chose, and is signed so peers may cache it.
  s->device_ = s->dev_.device;
  // These ports are known only after both binds, so the endpoints of the device passed in are
  // replaced here, before signing.
  s->device_.mut_connect_info()->endpoints = {s->endpoint(), s->tcp_endpoint()};
  s->device_.body->update_time = vesk_base::system_time_to_zarvy_time(std::chrono::system_clock::now());
  (void)vesk_base::sign_and_set_named_object(*s->dev_.signer, s->device_, vesk_base::SignatureSource::ref_index(0));
  s->manager = TunnelManager::create(s, config.tunnel.container);
  s->proxies = std::make_shared<ProxyManager>(*s->cache_, s->manager);
  s->entry_ = std::make_shared<StackPackageEntry>(
      *s->keystore_, s->dev_.id, PackageEntryHandlers{s->manager, s->manager, nullptr, s->proxies},
      // The checks run on the runtime's workers, as a stack's do: a thread each would give the
      // allocator an arena each, and a flood's figures would be the fixture's.
      [](std::function<void()> f) { boost::asio::post(vesk_runtime::next_executor(), std::move(f)); });
  // Receiving starts last: a packet may arrive as soon as the sockets run, and it needs the
  // manager, the proxies and the entry in place.
  s->interface->start(s->entry_);
  s->tcp_listener->start(s, *s->alarms_, config.tunnel.container.tcp_accept_timeout);
  return s;
}

// Stops intake first, then the alarms, and only then lets go of the manager, so no alarm callback
// finds it gone. The null checks cover an `open` that failed at a bind.
LoopbackStack::~LoopbackStack() {
  if (interface) interface->stop();
  if (tcp_listener) tcp_listener->stop();
  alarms_.reset();  // no callback runs past here
  manager.reset();
}

Endpoint LoopbackStack::endpoint() const {
  // The bind asked for port 0, so the real port is read from `bound_port()`.
  return Endpoint(vesk_base::Protocol::Udp, interface->local().addr().ip(), interface->bound_port());
}

Endpoint LoopbackStack::tcp_endpoint() const {
  return Endpoint(vesk_base::Protocol::Tcp, tcp_listener->local().addr().ip(), tcp_listener->bound_port());
}

bool LoopbackStack::is_own_endpoint(const Endpoint& ep) const { return ep == endpoint() || ep == tcp_endpoint(); }

// Compares with `local()`, the same value `open` gives to `greeting_`, so the pairs the greeting
// builder makes lead back to this interface. Any other endpoint gets null.
std::shared_ptr<udp::UdpPacketWriter> LoopbackStack::udp_interface(const Endpoint& local) const {
  return local == interface->local() ? interface : nullptr;
}

ZarvyResult<DynamicTunnel> LoopbackStack::create_tcp_tunnel(const std::shared_ptr<TunnelContainer>& container,
                                                            const EndpointPair& pair) {
  return DynamicTunnel(tcp::Tunnel::create(container, container, tcp_io_, pair, *alarms_));
}

ZarvyResult<void> LoopbackStack::on_tcp_interface(std::shared_ptr<interface::tcp::AcceptInterface> accepted,
                                                  protocol::PackageBox first_box) {
  VESK_TRY(manager->on_tcp_interface(std::move(accepted), first_box));
  return {};
}

ZarvyResult<OnPackageResult> LoopbackStack::on_datagram(const std::shared_ptr<TunnelContainer>& c,
                                                        const protocol::Datagram& p, bool plaintext) {
  {
    std::lock_guard lock(mu_);
    datagrams_.push_back(Received{c->remote_id(), p.data, plaintext});
  }
  // Called after the record is made and with `mu_` released, so a hook can call `datagrams()`
  // without deadlock and finds this datagram already there.
  if (on_datagram_hook) on_datagram_hook(c->remote_id(), p, plaintext);
  return OnPackageResult::Handled;
}

// Held weakly: the test keeps the upper layer alive, and once it is gone its traffic is dropped as
// if none had been set.
void LoopbackStack::set_stream_upper(std::weak_ptr<StreamUpper> upper) {
  std::lock_guard lock(mu_);
  upper_ = std::move(upper);
}

ZarvyResult<OnPackageResult> LoopbackStack::on_session_data(const std::shared_ptr<TunnelContainer>& c,
                                                            const protocol::SessionData& p) {
  std::shared_ptr<StreamUpper> upper;
  {
    std::lock_guard lock(mu_);
    // The lock covers only taking a strong reference. That keeps the upper layer alive through the
    // call below, which runs unlocked and so may itself call `set_stream_upper`.
    upper = upper_.lock();
  }
  if (upper) return upper->on_session_data(c, p);
  return OnPackageResult::Handled;
}

ZarvyResult<OnPackageResult> LoopbackStack::on_tcp_syn_connection(const std::shared_ptr<TunnelContainer>& c,
                                                                  const protocol::TcpSynConnection& p) {
  std::shared_ptr<StreamUpper> upper;
  {
    std::lock_guard lock(mu_);
    upper = upper_.lock();
  }
  if (upper) return upper->on_tcp_syn_connection(c, p);
  return OnPackageResult::Handled;
}

ZarvyResult<void> LoopbackStack::on_raw_data(const DeviceId& remote, ByteSpan data,
                                            const DynamicTunnel& tunnel) {
  // Without a hook the data is dropped and reported as success.
  if (ndn_raw_data) return ndn_raw_data(remote, data, tunnel);
  return {};
}

void LoopbackStack::on_raw_run(const DeviceId& remote, std::span<const ByteSpan> frames,
                               const DynamicTunnel& tunnel) {
  if (ndn_raw_run) return ndn_raw_run(remote, frames, tunnel);
  // The qualified name picks the base class's handling and avoids calling this override again.
  RawDataHandler::on_raw_run(remote, frames, tunnel);
}

std::shared_ptr<TunnelBuilder> LoopbackStack::create(const std::shared_ptr<TunnelContainer>& container,
                                                     const BuildTunnelParams& params) {
  if (make_builder) return make_builder(container, params);
  return greeting_.create(container, params);
}

void LoopbackStack::build(std::shared_ptr<TunnelBuilder> builder) {
  // A test that makes its own builders starts them too.
  if (make_builder) {
    // A test's builder must not fall through to `greeting_`, which would cast it to its own
    // builder type. With no `start_builder` set, it is simply not started.
    if (start_builder) start_builder(builder);
    return;
  }
  greeting_.build(std::move(builder));
}

std::vector<LoopbackStack::Received> LoopbackStack::datagrams() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so later arrivals don't change what the caller holds.
  return datagrams_;
}

}  // namespace vesk_wuq::testing
