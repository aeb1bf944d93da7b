#include "vesk_wuq/testing/ndn_node.h"

#include "vesk_wuq/interface/thread_executor.h"

namespace vesk_wuq::testing {

JobThread::JobThread()
    : thread_([this] {
        std::unique_lock l(mu_);
        for (;;) {
          cv_.wait(l, [this] { return stop_ || !jobs_.empty(); });
          if (jobs_.empty()) return;
          auto job = std::move(jobs_.front());
          jobs_.pop_front();
          l.unlock();
          job();
          job = nullptr;
          l.lock();
        }
      }) {}

JobThread::~JobThread() { stop(); }

void JobThread::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard l(mu_);
    stop_ = true;
    dropped.swap(jobs_);
  }
  cv_.notify_all();
  // What the dropped jobs hold may post again while it goes; the lock is not held then.
  dropped.clear();
  if (thread_.joinable()) thread_.join();
}

void JobThread::post(std::function<void()> job) {
  {
    std::lock_guard l(mu_);
    if (stop_) return;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

std::unique_ptr<NdnNode> NdnNode::open(uint8_t n, vesk_base::IpAddr ip, StackConfig config) {
  std::unique_ptr<NdnNode> node(new NdnNode());
  node->stack = LoopbackStack::open(n, ip, config);
  if (!node->stack) return nullptr;
  node->datagrams = DatagramManager::create(config.datagram, *node, vesk_base::real_clock());
  // The service's tasks may outlive the node (a reader the test still holds), and post to the
  // job thread then: it stays until the last of them goes, refusing what comes after the stop.
  std::shared_ptr<JobThread> jobs = node->jobs_;
  auto service = ndn::NdnService::open(ndn::NdnService::Parts{
      config.ndn, node->stack->alarms(),
      [jobs](std::function<void()> job) { jobs->post(std::move(job)); }, node->stack->local_id().to_string(),
      node->stack->manager, *node->datagrams, node->store->clone_as_reader(), nullptr,
      &interface::thread_executor()});
  if (!service) return nullptr;
  node->ndn = *service;
  std::weak_ptr<ndn::ChannelManager> channels = node->ndn->channels();
  node->stack->ndn_raw_data = [channels](const DeviceId& remote, ByteSpan data,
                                         const DynamicTunnel& tunnel) -> ZarvyResult<void> {
    auto m = channels.lock();
    if (!m) return ZarvyError(ZarvyErrorCode::ErrorState, "stack closed");
    return m->on_raw_data(remote, data, tunnel);
  };
  node->stack->ndn_raw_run = [channels](const DeviceId& remote, std::span<const ByteSpan> frames,
                                        const DynamicTunnel& tunnel) {
    if (auto m = channels.lock()) m->on_raw_run(remote, frames, tunnel);
  };
  std::weak_ptr<DatagramManager> datagrams = node->datagrams;
  node->stack->on_datagram_hook = [datagrams](const DeviceId& from, const protocol::Datagram& p, bool plaintext) {
    if (auto d = datagrams.lock()) (void)d->on_package(p, from, plaintext);
  };
  node->ndn->start();
  return node;
}

NdnNode::~NdnNode() {
  if (ndn) ndn->stop();
  // The stack's hooks stay: receive threads may be inside them now, and what they reach they
  // hold weakly, so they find nothing once the service is gone.
  if (stack && stack->interface) stack->interface->stop();
  jobs_->stop();  // no job runs past here
  ndn.reset();
}

void NdnNode::know(const NdnNode& peer) {
  std::lock_guard l(mu_);
  peers_.insert_or_assign(peer.stack->local_id(), peer.stack->params());
}

vesk_base::DeviceDesc NdnNode::desc() const { return stack->params().remote; }

ZarvyResult<void> NdnNode::send_datagram(const protocol::Datagram& package, const DeviceId& remote, bool plaintext) {
  std::optional<BuildTunnelParams> params;
  {
    std::lock_guard l(mu_);
    auto it = peers_.find(remote);
    if (it != peers_.end()) params = it->second;
  }
  if (auto guard = stack->manager->container_of(remote)) {
    if (params) return (*guard)->container()->build_send(package, *params, plaintext);
    return (*guard)->container()->send_package(package, plaintext);
  }
  if (!params) return ZarvyError(ZarvyErrorCode::NotFound, "remote not known");
  auto guard = stack->manager->create_container(params->remote);
  return guard->container()->build_send(package, *params, plaintext);
}

}  // namespace vesk_wuq::testing
