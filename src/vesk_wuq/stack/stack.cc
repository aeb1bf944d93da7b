#include "vesk_wuq/stack/stack.h"

#include <algorithm>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "vesk_base/base/log.h"
#include "vesk_base/base/time.h"
#include "vesk_base/crypto/signer_util.h"
#include "vesk_runtime/alarm.h"
#include "vesk_runtime/runtime.h"
#include "vesk_wuq/debug/ping.h"
#include "vesk_wuq/ndn/mem_store.h"
#include "vesk_wuq/interface/thread_executor.h"
#include "vesk_wuq/sn/client/ping/client.h"
#include "vesk_wuq/stack/sn_tcp_call.h"
#include "vesk_wuq/stack/tcp_reverse.h"
#include "vesk_wuq/stack/tunnel_builders.h"
#include "vesk_wuq/stream/container.h"
#include "vesk_wuq/stream/manager.h"
#include "vesk_wuq/tunnel/builder/builder.h"

namespace vesk_wuq {

namespace {
constexpr const char* kTarget = "vesk_wuq::stack";
constexpr auto kDatagramExpiry = std::chrono::seconds(10);

std::string id_list_text(const std::vector<DeviceId>& ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? ", " : "") + ids[i].to_string();
  return s + "]";
}

// Where a listener or interface really listens: a port-0 endpoint with the port the system chose.
Endpoint bound_endpoint(Endpoint local, uint16_t bound_port) {
  if (local.addr().port() == 0) local.mut_addr().set_port(bound_port);
  return local;
}

// OpenSSL keeps blinding state per RSA key: one for the first thread that uses it, one shared
// by every other thread, each built on first use at about the cost of a private operation. Built
// here, at open, they are not built in the middle of the first set-ups, where the Exchange is
// signed on a builder's thread and the sealed key opened on a receiving one. The signer signed
// the device body on this thread already.
void prepare_rsa_key(const Keystore& keystore) {
  const vesk_base::PrivateKey& key = keystore.private_key();
  if (key.kind() != vesk_base::PrivateKey::Kind::Rsa) return;
  auto sealed = keystore.local_device().desc.public_key.gen_aeskey_and_encrypt();
  if (!sealed) return;
  auto open_one = [&] {
    uint8_t out[64];
    (void)key.decrypt_aeskey(sealed->second, MutByteSpan(out));
  };
  open_one();
  std::thread([&] {
    open_one();
    const uint8_t digest[32] = {};
    (void)keystore.signer().sign(ByteSpan(digest), vesk_base::SignatureSource::ref_index(0));
  }).join();
}
void keep_until_exit(std::unique_ptr<vesk_runtime::WorkerAlarmFactory> alarms) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::unique_ptr<vesk_runtime::WorkerAlarmFactory>>();
  std::lock_guard lock(mu);
  kept->push_back(std::move(alarms));
}
}  // namespace

// The named-data service's jobs go to one worker while the stack is open; once it is closed they
// are dropped, so that nothing posts into a worker context the runtime's shutdown may have freed.
struct Stack::JobGate {
  std::shared_mutex mutex;
  bool open = true;
};

StackOpenParams StackOpenParams::create(std::string_view /*name*/) { return StackOpenParams{}; }

Stack::Stack(Private, DeviceId local_id) : local_id_(std::move(local_id)) {}

Stack::~Stack() {
  // A closed stack, or a failed open: nothing comes in or fires any more, or never did.
  sn_alarm_.reset();
  statistic_alarm_.reset();
  datagram_alarm_.reset();
  if (listener_) listener_->stop();
  ndn_.reset();
  alarms_ = nullptr;
  // The tunnels, their set-ups and the named-data service were handed these alarms by
  // reference, and a task of theirs may still be unwinding on a worker: the factory stays until
  // the process ends. Its alarms go with their owners, so nothing fires for the stack any more.
  if (own_alarms_) keep_until_exit(std::move(own_alarms_));
}

ZarvyResult<std::shared_ptr<Stack>> Stack::open(Device local_device, vesk_base::PrivateKey private_key,
                                                StackOpenParams params) {
  if (vesk_runtime::on_worker_thread()) {
    return ZarvyError(ZarvyErrorCode::ErrorState, "Stack::open on a runtime worker: open it from a thread of its own");
  }
  if (!local_device.connect_info()) return ZarvyError(ZarvyErrorCode::InvalidParam, "local device without body");
  VESK_TRY(DeviceId local_id, local_device.desc_device_id());
  if (params.config.debug) {
    // Checked before anything binds; the console never falls back to another address.
    auto ip = vesk_base::IpAddr::parse(params.config.debug->host);
    if (!ip || !ip->is_v4()) {
      return ZarvyError(ZarvyErrorCode::InvalidParam,
                        fmt::format("debug host is not an IPv4 address: {}", params.config.debug->host));
    }
    // One store for what put_chunk and get_chunk write and what the named-data layer serves:
    // get_chunk waits for its chunk to appear in the latter.
    if (!params.config.debug->chunk_store) params.config.debug->chunk_store = std::make_shared<MemChunkStore>();
  }

  auto s = std::make_shared<Stack>(Private{}, local_id);
  std::future<void> gone = s->gone_.watch();
  if (auto r = open_into(s, std::move(local_device), std::move(private_key), std::move(params)); !r) {
    // Work that a worker runs (the stack's alarms among it) may hold the stack for a moment and
    // so tear it down there: the caller gets the error once nothing of the failed open runs.
    s.reset();
    gone.wait();
    return r.error();
  }
  VESK_LOG_INFO(kTarget, "{}: opened, version 0.5.4", s->to_string());
  // Open, it serves whatever becomes of its guards, until it is closed.
  s->keep_open_ = s;
  std::weak_ptr<Stack> weak = s;
  s->closer_ = vesk_runtime::close_before_shutdown([weak] {
    if (auto open = weak.lock()) (void)open->close();
  });
  return s;
}

ZarvyResult<void> Stack::close() {
  if (vesk_runtime::on_worker_thread()) {
    return ZarvyError(ZarvyErrorCode::ErrorState, "Stack::close on a runtime worker: close it from a thread of its own");
  }
  // A second caller (the runtime's shutdown, say) returns once the first has finished.
  std::call_once(close_once_, [this] { close_now(); });
  return {};
}

void Stack::close_now() {
  auto self = shared_from_this();  // what follows may drop every other hold on the stack
  // What serves the network ends first, while the stack can still tell its peers: the console
  // and the echo, then the streams, whose carriers say goodbye over tunnels still there.
  if (debug_console_) debug_console_->close();
  if (echo_) echo_->stop();
  streams_->manager()->close();
  closed_.store(true);
  // The timers: each tick that still runs sees the stack closed and sets nothing again.
  for (auto* alarm : {&sn_alarm_, &statistic_alarm_, &datagram_alarm_}) (*alarm)->cancel();
  ndn_->stop();
  // Nothing comes in any more: the receive threads and the accept loops end, and are waited for.
  listener_->stop();
  // Then the tunnels (their connections closed) and the named-data channels over them; what
  // the service would still post to its worker is dropped.
  tunnel_manager_->close();
  ndn_->channel_manager().close();
  {
    std::unique_lock lock(ndn_jobs_->mutex);
    ndn_jobs_->open = false;
  }
  closer_ = vesk_runtime::ShutdownCloser();
  keep_open_.reset();
  VESK_LOG_INFO(kTarget, "{}: closed", to_string());
}

ZarvyResult<void> Stack::open_into(const std::shared_ptr<Stack>& s, Device local_device,
                                   vesk_base::PrivateKey private_key, StackOpenParams params) {
  s->config_ = params.config;
  s->ns_ = interface::SocketNamespace::of_this_thread();
  if (params.clock && !params.alarms) {
    return ZarvyError(ZarvyErrorCode::InvalidParam, "a clock of the opener's needs alarms on it");
  }
  if (params.alarms && params.clock && &params.alarms->clock() != params.clock) {
    return ZarvyError(ZarvyErrorCode::InvalidParam, "the alarms read another clock");
  }
  if (!params.alarms) s->own_alarms_ = std::make_unique<vesk_runtime::WorkerAlarmFactory>();
  s->alarms_ = params.alarms ? params.alarms : s->own_alarms_.get();
  const vesk_base::Clock& clock = s->alarms_->clock();

  // Bind first: what is published is what was bound.
  VESK_TRY(interface::NetManager net,
           interface::NetManager::open(s->local_id_, s->config_.interface.udp, local_device.connect_info()->endpoints,
                                       std::move(params.tcp_port_mapping), clock, s->ns_));
  s->net_ = net;
  s->listener_ = net.listener();
  std::vector<vesk_base::Endpoint> bound = s->published_endpoints();

  auto signer = std::make_shared<vesk_base::RsaCPUObjectSigner>(local_device.desc.public_key, private_key);
  std::vector<Device> passive = params.passive_pn.value_or(std::vector<Device>{});
  Device published_device = local_device;
  vesk_base::DeviceBodyContent& body = *published_device.mut_connect_info();
  body.endpoints = bound;
  for (const auto& p : passive) {
    VESK_TRY(DeviceId id, p.desc_device_id());
    body.passive_pn_list.push_back(id);
  }
  VESK_TRY(resign_device_body(published_device, *signer,
                              vesk_base::system_time_to_zarvy_time(clock.system_now())));
  s->local_device_ = published_device;

  s->keystore_ = std::make_unique<Keystore>(private_key, local_device, signer, s->config_.keystore, clock);
  prepare_rsa_key(*s->keystore_);
  s->tcp_io_ = std::make_shared<interface::tcp::WorkerTunnelIo>(*s->keystore_, s->ns_, *s->alarms_);
  s->device_cache_ = std::make_unique<DeviceCache>(s->config_.device_cache, clock,
                                                   std::move(params.outer_cache), s->keystore_.get());
  s->sn_cache_ = std::make_unique<SnCache>();
  s->datagram_manager_ = DatagramManager::create(s->config_.datagram, *s, clock);
  s->sn_client_ = ClientManager::create(std::weak_ptr<SnCallStack>(s), s->local_device_);
  s->tunnel_manager_ = TunnelManager::create(std::weak_ptr<ContainerStack>(s), s->config_.tunnel.container);
  s->tcp_reverse_ = std::make_shared<StackTcpReverse>(s);
  s->tcp_io_->set_reverse_call(s->tcp_reverse_);
  s->proxy_manager_ = std::make_shared<ProxyManager>(*s->device_cache_, s->tunnel_manager_);
  for (const auto& p : params.active_pn.value_or(std::vector<Device>{})) VESK_TRY(s->proxy_manager_->add_active_proxy(p));
  for (const auto& p : passive) VESK_TRY(s->proxy_manager_->add_passive_proxy(p));
  s->builders_ = std::move(params.builders);
  if (!s->builders_) s->builders_ = StackTunnelBuilders::create(s);
  // The stream service holds the stack through this handle, which shares the stack's ownership.
  s->streams_.emplace(*s, std::move(params.stream_builders));
  s->streams_->open(std::shared_ptr<StreamStack>(s, &*s->streams_));

  std::unique_ptr<ndn::ChunkReader> store = std::move(params.chunk_store);
  if (!store && s->config_.debug) store = s->config_.debug->chunk_store->clone_as_reader();
  if (!store) store = std::make_unique<MemChunkStore>();
  s->ndn_store_ = store->clone_as_reader();
  // One worker's context runs the service's jobs, one at a time and in the order posted.
  auto ndn_jobs = vesk_runtime::next_executor();
  s->ndn_jobs_ = std::make_shared<JobGate>();
  VESK_TRY(s->ndn_, ndn::NdnService::open(ndn::NdnService::Parts{
                        s->config_.ndn, *s->alarms_,
                        [ndn_jobs, gate = s->ndn_jobs_](std::function<void()> f) {
                          std::shared_lock lock(gate->mutex);
                          if (gate->open) boost::asio::post(ndn_jobs, std::move(f));
                        },
                        s->local_id_.to_string(), s->tunnel_manager_, *s->datagram_manager_, std::move(store),
                        std::move(params.ndn_event), &interface::thread_executor()}));

  for (const auto& d : params.known_device.value_or(std::vector<Device>{})) {
    if (auto id = d.desc_device_id()) s->device_cache_->add_static(*id, d);
  }

  s->entry_ = std::make_shared<StackPackageEntry>(
      *s->keystore_, s->local_id_,
      PackageEntryHandlers{s->tunnel_manager_, s->tunnel_manager_, s->sn_client_, s->proxy_manager_},
      [](std::function<void()> f) { boost::asio::post(vesk_runtime::next_executor(), std::move(f)); });
  s->listener_->start(s->entry_, std::weak_ptr<interface::tcp::TcpReceiver>(s), *s->alarms_,
                      s->config_.tunnel.container.tcp_accept_timeout);

  s->reset_known_sn(params.known_sn.value_or(std::vector<Device>{}));

  // Last, once every field the commands read is set. The console binds before the echo starts,
  // so a taken debug port leaves nothing running.
  std::weak_ptr<debug::DebugStack> weak = s->debug_stack();
  if (s->config_.debug) {
    VESK_TRY(s->debug_console_, debug::DebugStub::bind(weak, s->config_.debug->chunk_store));
  }
  s->echo_.emplace(debug::PingStub::create(weak));
  VESK_TRY(s->echo_->listen());
  s->ndn_->start();
  if (s->debug_console_) s->debug_console_->listen();
  s->arm_timers();
  return {};
}

std::unique_ptr<ndn::ChunkReader> Stack::ndn_chunk_reader() const {
  return ndn_store_->clone_as_reader();
}

std::string Stack::to_string() const { return fmt::format("WuqStack{{local:{}}}", local_id_.to_string()); }

void Stack::reset_known_sn(const std::vector<Device>& sn_list) {
  std::vector<DeviceId> ids;
  for (const auto& d : sn_list) {
    auto id = d.desc_device_id();
    if (!id) {
      VESK_LOG_WARN(kTarget, "{} reset_known_sn skips a device without id: {}", to_string(), id.error().to_string());
      continue;
    }
    ids.push_back(*id);
  }
  VESK_LOG_INFO(kTarget, "{} reset_known_sn_list {}", to_string(), id_list_text(ids));
  for (size_t i = 0, j = 0; i < sn_list.size(); ++i) {
    if (j < ids.size() && sn_list[i].desc_device_id() && *sn_list[i].desc_device_id() == ids[j]) {
      device_cache_->add_static(ids[j++], sn_list[i]);
    }
  }
  sn_cache_->reset_known_sn(ids);
}

void Stack::arm_timers() {
  // The timers hold the stack only weakly: what keeps an open stack is keep_open_, which close
  // lets go.
  std::weak_ptr<Stack> weak = weak_from_this();
  sn_alarm_ = alarms_->create_alarm([weak] {
    if (auto self = weak.lock(); self && !self->closed()) self->on_sn_tick();
  });
  statistic_alarm_ = alarms_->create_alarm([weak] {
    if (auto self = weak.lock(); self && !self->closed()) self->on_statistic_tick();
  });
  datagram_alarm_ = alarms_->create_alarm([weak] {
    auto self = weak.lock();
    if (!self || self->closed()) return;
    self->datagram_manager_->expired_clear();
    self->datagram_alarm_->set(self->alarms_->clock().now() + kDatagramExpiry);
  });
  auto now = alarms_->clock().now();
  sn_alarm_->set(now + config_.sn_client.timer_interval);
  statistic_alarm_->set(now);
  datagram_alarm_->set(now + kDatagramExpiry);
}

void Stack::on_sn_tick() {
  sn_client_->on_time_escape(zarvy_now());
  sn_alarm_->set(alarms_->clock().now() + config_.sn_client.timer_interval);
}

std::string Stack::statistic() const {
  std::string s = tunnel_manager_->on_statistic();
  s += ", " + streams_->manager()->on_statistic();
  s += ", " + ndn_->channel_manager().on_statistic();
  s += ", " + ndn_->chunk_manager().on_statistic();
  return s;
}

void Stack::on_statistic_tick() {
  if (vesk_base::log::enabled(vesk_base::log::Level::Info, kTarget)) {
    VESK_LOG_INFO(kTarget, "{} statistic: {}", to_string(), statistic());
  }
  statistic_alarm_->set(alarms_->clock().now() + config_.statistic_interval);
}

bool Stack::is_own_endpoint(const Endpoint& ep) const {
  for (const auto& i : listener_->udp()) {
    if (ep.is_udp() && bound_endpoint(i->local(), i->bound_port()).addr() == ep.addr()) return true;
  }
  for (const auto& t : listener_->tcp()) {
    if (ep.is_tcp() && bound_endpoint(t->local(), t->bound_port()).addr() == ep.addr()) return true;
  }
  return false;
}

std::shared_ptr<udp::UdpPacketWriter> Stack::udp_interface(const Endpoint& local) const {
  for (const auto& i : listener_->udp()) {
    if (i->local() == local) return i;
  }
  return nullptr;
}

ZarvyResult<DynamicTunnel> Stack::create_tcp_tunnel(const std::shared_ptr<TunnelContainer>& container,
                                                     const EndpointPair& pair) {
  return DynamicTunnel(tcp::Tunnel::create(container, container, tcp_io_, pair, *alarms_));
}

ZarvyResult<void> Stack::on_tcp_interface(std::shared_ptr<interface::tcp::AcceptInterface> accepted,
                                          protocol::PackageBox first_box) {
  VESK_TRY(tunnel_manager_->on_tcp_interface(std::move(accepted), first_box));
  return {};
}

ZarvyResult<OnPackageResult> Stack::on_datagram(const std::shared_ptr<TunnelContainer>& c, const protocol::Datagram& p,
                                                bool plaintext) {
  return datagram_manager_->on_package(p, c->remote_id(), plaintext);
}

ZarvyResult<OnPackageResult> Stack::on_session_data(const std::shared_ptr<TunnelContainer>& c,
                                                    const protocol::SessionData& p) {
  return streams_->manager()->on_session_data(c, p);
}

ZarvyResult<OnPackageResult> Stack::on_tcp_syn_connection(const std::shared_ptr<TunnelContainer>& c,
                                                          const protocol::TcpSynConnection& p) {
  return streams_->manager()->on_tcp_syn_connection(c, p);
}

std::shared_ptr<TunnelBuilder> Stack::stream_acceptor(const std::shared_ptr<TunnelContainer>& c, TempSeq remote_seq) {
  auto stream = streams_->manager()->stream_of_remote_sequence(RemoteSequence{c->remote_id(), remote_seq});
  return stream ? stream->acceptor() : nullptr;
}

ZarvyResult<OnPackageResult> Stack::on_accepted_tcp_connection(const std::shared_ptr<TunnelContainer>& c,
                                                               const protocol::DynamicPackage& p,
                                                               std::shared_ptr<tcp::AcceptedConnection> accepted) {
  return streams_->manager()->on_accepted_tcp_connection(c, p, std::move(accepted));
}

Device Stack::call_peer_info() const {
  if (auto c = sn_client_->ping()->default_client()) return c->local_device();
  return sn_client_->ping()->local_device();
}

std::shared_ptr<CallTunnel> Stack::tcp_call(std::weak_ptr<CallSession> owner, const Endpoint& remote,
                                            Duration timeout) const {
  return SnTcpCall::create(std::move(owner), remote, timeout, ns_, *alarms_);
}

std::vector<Endpoint> Stack::published_endpoints() const {
  interface::EndpointSet set = listener_->endpoints();
  return {set.begin(), set.end()};
}

std::vector<Endpoint> Stack::tcp_listener_locals() const {
  std::vector<Endpoint> locals;
  for (const auto& t : listener_->tcp()) locals.push_back(t->local());
  return locals;
}

bool Stack::update_outer(const Endpoint& local, const Endpoint& outer) {
  return listener_->update_outer(local, outer) != udp::UpdateOuterResult::None;
}

ZarvyResult<void> Stack::on_called(const protocol::SnCalled& called) {
  if (called.payload.empty()) {
    VESK_LOG_WARN(kTarget, "{} ignore called for no payload.", local_id_.to_string());
    return {};
  }
  auto r = tunnel_manager_->on_called(called);
  if (!r) VESK_LOG_ERROR(kTarget, "{} ignore called, err={}.", local_id_.to_string(), r.error().to_string());
  return r;
}

std::vector<UdpWriter> Stack::udp_interfaces() const { return {listener_->udp().begin(), listener_->udp().end()}; }

void Stack::send_box_mult(const protocol::PackageBox& box, const UdpSendPairs& pairs) const {
  std::vector<std::pair<std::shared_ptr<udp::Interface>, Endpoint>> to;
  to.reserve(pairs.size());
  for (const auto& [w, ep] : pairs) {
    if (auto i = std::dynamic_pointer_cast<udp::Interface>(w)) to.emplace_back(std::move(i), ep);
  }
  (void)udp::send_box_mult(protocol::PackageBoxEncodeContext{}, box, to);
}

ZarvyResult<void> Stack::send_datagram(const protocol::Datagram& package, const DeviceId& remote, bool plaintext) {
  if (closed()) return ZarvyError(ZarvyErrorCode::ErrorState, "stack closed");
  std::optional<Device> device = device_cache_->get_inner(remote);
  if (!device) return ZarvyError(ZarvyErrorCode::NotFound, "remote device not cached");
  TunnelGuard guard = tunnel_manager_->create_container(device->desc);
  std::optional<std::vector<DeviceId>> sn;
  if (device->connect_info()) sn = device->connect_info()->sn_list;
  return guard->container()->build_send(package, BuildTunnelParams{device->desc, sn, device}, plaintext);
}

}  // namespace vesk_wuq
