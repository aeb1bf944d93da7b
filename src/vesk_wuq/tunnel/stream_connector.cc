// The tunnel container's choice of a way for a new stream, kept apart from the container's
// tunnel paths.
#include "vesk_base/base/log.h"
#include "vesk_wuq/tunnel/container.h"

namespace vesk_wuq {
namespace {

constexpr const char* kTarget = "vesk_wuq::tunnel::container";

}  // namespace

// Needs mutex_ held by the caller, shared or exclusive. An active TCP tunnel whose remote port is
// not 0 wins, then an active TCP tunnel with remote port 0, then UDP. With an active UDP entry and
// an active TCP entry of remote port 0, the answer is Tcp with that second entry.
std::optional<StreamConnectorSelector> TunnelContainer::by_exists_locked() const {
  if (state_.kind != Kind::Active) return std::nullopt;
  DynamicTunnel tcp, reverse_tcp;
  bool udp = false;
  for (const auto& [pair, t] : state_.entries) {
    if (!t->state().is_active()) continue;
    if (t->local().is_tcp()) {
      if (t->remote().addr().port() != 0) {
        // The first match in the map's order stays; later ones don't replace it.
        if (!tcp) tcp = t;
      } else if (!reverse_tcp) {
        reverse_tcp = t;
      }
    } else if (t->local().is_udp()) {
      udp = true;
    }
  }
  if (!tcp) tcp = reverse_tcp;
  if (tcp) return StreamConnectorSelector{StreamConnectorSelector::Tcp{state_.remote_timestamp, tcp}};
  if (udp) return StreamConnectorSelector{StreamConnectorSelector::Package{state_.remote_timestamp}};
  return std::nullopt;
}

std::optional<StreamConnectorSelector> TunnelContainer::select_stream_connector_by_exists() const {
  std::shared_lock lock(mutex_);
  return by_exists_locked();
}

void TunnelContainer::select_stream_connector(
    const std::function<std::shared_ptr<ConnectStreamBuilder>()>& make_builder,
    std::function<void(ZarvyResult<StreamConnectorSelector>)> done) {
  auto s = stack();
  if (!s) return done(ZarvyError(ZarvyErrorCode::ErrorState, "stack closed"));
  std::shared_ptr<ConnectStreamBuilder> created;
  std::shared_ptr<TunnelBuilder> running;
  std::vector<DynamicTunnel> taken;
  std::optional<StreamConnectorSelector> chosen;
  {
    std::unique_lock lock(mutex_);
    switch (state_.kind) {
      case Kind::Connecting:
        // The builder is made and installed in one hold of mutex_, so of two callers at once the
        // second finds it and waits on it. make_builder therefore runs under the lock and must not
        // call back into anything that takes mutex_.
        if (state_.build == TunnelBuildKind::Idle || !state_.builder) {
          created = make_builder();
          if (!created) break;
          state_.builder = created;
          state_.build = TunnelBuildKind::ConnectStream;
        } else {
          running = state_.builder;
        }
        break;
      case Kind::Active:
        chosen = by_exists_locked();
        if (!chosen) {
          VESK_LOG_ERROR(kTarget, "{} active but no exists connector", to_string());
          created = make_builder();
          // Without a builder the state and its entries stay as they were, and the caller gets the
          // "no stream builder" error below.
          if (!created) break;
          // The tunnels are copied out before the clear, so that their reset() can run after
          // mutex_ is released.
          for (auto& [pair, t] : state_.entries) taken.push_back(t);
          state_.entries.clear();
          state_.default_tunnel = DynamicTunnel();
          state_.kind = Kind::Connecting;
          state_.builder = created;
          state_.build = TunnelBuildKind::ConnectStream;
          state_.waiters.clear();
          state_.when = now_zarvy();
        }
        break;
      case Kind::Dead:
        // Dead to Connecting leaves `last_update` as it was.
        created = make_builder();
        if (!created) break;
        state_.kind = Kind::Connecting;
        state_.builder = created;
        state_.build = TunnelBuildKind::ConnectStream;
        state_.waiters.clear();
        break;
    }
  }
  if (chosen) return done(std::move(*chosen));
  for (auto& t : taken) t->reset();
  if (!running) {
    if (!created) return done(ZarvyError(ZarvyErrorCode::ErrorState, "no stream builder"));
    s->keystore().reset_peer(remote_);
    s->device_cache().remove_inner(remote_);
    sync_connecting();
    // Nothing here starts the builder: whoever receives this choice has to call build().
    return done(StreamConnectorSelector{StreamConnectorSelector::Builder{std::move(created)}});
  }
  // A weak pointer, so that a pending wait doesn't keep the container alive.
  std::weak_ptr<TunnelContainer> weak = weak_from_this();
  running->wait_establish([weak, done = std::move(done)](ZarvyResult<void> r) {
    if (!r) return done(std::move(r).error());
    auto self = weak.lock();
    if (!self) return done(ZarvyError(ZarvyErrorCode::ErrorState, "tunnel's dead"));
    std::optional<StreamConnectorSelector> c;
    bool active = false;
    {
      // The result of the build names no way, and the state may have changed since, so the choice
      // is made afresh from the entries.
      std::shared_lock lock(self->mutex_);
      active = self->state_.kind == Kind::Active;
      if (active) c = self->by_exists_locked();
    }
    if (c) return done(std::move(*c));
    if (active) VESK_LOG_ERROR(kTarget, "{} active but no exists connector", self->to_string());
    done(ZarvyError(ZarvyErrorCode::ErrorState, "tunnel's dead"));
  });
}

}  // namespace vesk_wuq
