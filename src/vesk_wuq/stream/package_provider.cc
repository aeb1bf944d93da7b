/*
 * Carries a stream over the remote's default tunnel by joining the inner stream, the timer that
 * steps it and the tunnel container that sends for it. The provider passes itself to the stream as
 * its sender, so outgoing SessionData comes back through the two send methods, which look the
 * tunnel up anew on each call. The end of the stream is reported by the timer, and on_timer passes
 * it to the container that start stored.
 */
#include "vesk_wuq/stream/package_provider.h"

#include <random>

#include "vesk_base/base/fatal.h"
#include "vesk_wuq/stream/container.h"

namespace vesk_wuq {
namespace {

// Draws from 1 to 2147483646, both included, so 0 is never a first id. Each thread has its own
// generator, so no lock is needed.
uint32_t first_package_id() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(1, (1u << 31) - 2)(gen);
}

}  // namespace

ZarvyResult<std::shared_ptr<StreamProvider>> PackageStreamProvider::create(
    const std::shared_ptr<StreamContainer>& stream, const std::shared_ptr<TunnelContainer>& tunnel,
    IncreaseId local_id, IncreaseId remote_id) {
  auto s = stream->stack();
  if (!s) return ZarvyError(ZarvyErrorCode::ErrorState, "stack closed");
  return std::shared_ptr<StreamProvider>(std::make_shared<PackageStreamProvider>(
      Private{}, s->stream_config(), s, stream, tunnel, local_id, remote_id));
}

// timer_ is built from stream_, so stream_ must stay declared before it. The stack is kept only
// weakly.
PackageStreamProvider::PackageStreamProvider(Private, const StreamConfig& config, std::shared_ptr<StreamStack> stack,
                                             const std::shared_ptr<StreamContainer>& stream,
                                             std::shared_ptr<TunnelContainer> tunnel, IncreaseId local_id,
                                             IncreaseId remote_id)
    : stack_(stack),
      tunnel_(std::move(tunnel)),
      stream_(config, stream->to_string(), local_id, remote_id, *this, stack->alarms().clock(), first_package_id(),
              config.package.pacing),
      timer_(stream_, stack->alarms().clock(), config.package.timer_interval) {}

PackageStreamProvider::~PackageStreamProvider() = default;

vesk_base::Endpoint PackageStreamProvider::local_ep() const {
  auto t = tunnel_->default_tunnel();
  return t ? (*t)->local() : vesk_base::Endpoint();
}

vesk_base::Endpoint PackageStreamProvider::remote_ep() const {
  auto t = tunnel_->default_tunnel();
  return t ? (*t)->remote() : vesk_base::Endpoint();
}

ZarvyResult<size_t> PackageStreamProvider::send_session_data(const protocol::SessionData& package) {
  VESK_TRY(auto tunnel, tunnel_->default_tunnel());
  const size_t n = package.payload.size();
  VESK_TRY(tunnel->send_package(protocol::DynamicPackage(package)));
  return n;
}

void PackageStreamProvider::send_session_datas(std::span<const protocol::SessionData> packages,
                                               std::span<ZarvyResult<size_t>> results) {
  auto tunnel = tunnel_->default_tunnel();
  // Each package gets the same error here; results needs an entry for every package.
  if (!tunnel) {
    for (size_t i = 0; i < packages.size(); ++i) results[i] = tunnel.error();
    return;
  }
  (*tunnel)->send_session_datas(packages, results);
}

void PackageStreamProvider::start(const std::shared_ptr<StreamContainer>& stream) {
  auto s = stack_.lock();
  if (!s) return;
  {
    std::lock_guard lock(mutex_);
    container_ = stream;
  }
  // A weak reference lets an alarm that fires after the provider is gone do nothing.
  std::weak_ptr<PackageStreamProvider> weak = weak_from_this();
  timer_.start(s->alarms().create_alarm([weak] {
    if (auto self = weak.lock()) self->on_timer();
  }));
}

void PackageStreamProvider::on_timer() {
  const std::optional<PackageStream::Tick> end = timer_.on_alarm();
  if (!end) return;
  // start takes mutex_ under the container's state lock, so the container is called only after
  // mutex_ is released; calling it earlier could take the two locks in opposite orders.
  std::shared_ptr<StreamContainer> container;
  {
    std::lock_guard lock(mutex_);
    container = container_.lock();
  }
  if (!container) return;
  if (*end == PackageStream::Tick::Break) {
    container->break_with_error(ZarvyError(ZarvyErrorCode::Timeout, "write break"), true, true);
  } else {
    container->on_shutdown(true);
  }
}

ZarvyResult<void> PackageStreamProvider::shutdown(ShutdownHow how, StreamContainer&) {
  stream_.shutdown(how);
  return {};
}

}  // namespace vesk_wuq
