#include "vesk_wuq/stack/tcp_reverse.h"

#include <atomic>

#include "vesk_base/base/log.h"
#include "vesk_base/base/time.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/stream/connector.h"
#include "vesk_wuq/tunnel/builder/connect_tunnel.h"

namespace vesk_wuq {

namespace {
constexpr const char* kTarget = "vesk_wuq::stack::tcp_reverse";

// The first box of the call: the SynTunnel of the tunnel's next handshake, behind an Exchange
// while the remote has not confirmed the key.
ZarvyResult<protocol::PackageBox> reverse_box(Stack& s, TunnelContainer& container, const Device& remote) {
  VESK_TRY(FoundKey key, s.keystore().create_key(remote, true));
  protocol::PackageBox box(container.remote_id(), key.key);
  protocol::SynTunnel syn{0, 0, container.remote_id(), container.generate_sequence(), s.call_peer_info(),
                          vesk_base::system_time_to_zarvy_time(s.alarms().clock().system_now())};
  if (key.encrypted.is_unconfirmed()) {
    protocol::Exchange ex = protocol::Exchange::from(syn, key.encrypted.bytes, key.key.mix_key);
    // An unsigned Exchange is refused by every receiver: the attempt fails instead.
    VESK_TRY(ex.sign(s.keystore().signer()));
    box.push(std::move(ex));
  }
  box.push(std::move(syn));
  return box;
}

// One attempt's wait: the first finished session or the time-out, whichever comes first.
struct Wait {
  std::atomic<bool> fired{false};
  std::function<void(ZarvyResult<void>)> done;
  std::shared_ptr<CallSessions> sessions;
  std::unique_ptr<vesk_base::Alarm> alarm;
  void finish(ZarvyResult<void> r) {
    if (fired.exchange(true)) return;
    if (alarm) alarm->cancel();
    done(std::move(r));
  }
};
}  // namespace

void StackTcpReverse::reverse_connect(std::shared_ptr<tcp::Tunnel> tunnel, std::function<void(ZarvyResult<void>)> done) {
  auto s = stack_.lock();
  if (!s) return done(ZarvyError(ZarvyErrorCode::ErrorState, "stack released"));
  auto guard = s->tunnel_manager()->container_of(tunnel->remote_id());
  if (!guard) return done(ZarvyError(ZarvyErrorCode::NotFound, "tunnel container not found"));
  std::shared_ptr<TunnelContainer> container = (*guard)->container();
  std::optional<Device> remote = s->device_cache().get_inner(tunnel->remote_id());
  if (!remote) return done(ZarvyError(ZarvyErrorCode::NotFound, "device not cached"));
  const auto* body = remote->connect_info();
  if (!body || body->sn_list.empty()) return done(ZarvyError(ZarvyErrorCode::NotFound, "device no sn"));
  auto box = reverse_box(*s, *container, *remote);
  if (!box) return done(box.error());

  std::vector<TcpListenerEndpoints> listeners;
  for (const auto& l : s->tcp_listeners()) listeners.push_back(TcpListenerEndpoints{l->local(), l->outer()});
  std::vector<Endpoint> back = connector::reverse_endpoints(listeners, tunnel->local());
  auto shared_box = std::make_shared<const protocol::PackageBox>(std::move(*box));
  VESK_LOG_INFO(kTarget, "{} reverse connect through sn {}, {} endpoints to connect back", tunnel->to_string(),
                body->sn_list.front().to_string(), back.size());
  auto sessions = s->sn_client()->call()->call(
      back, {body->sn_list.front()}, tunnel->remote_id(),
      [shared_box, clock = &s->alarms().clock()](const protocol::SnCall& call) -> ZarvyResult<Bytes> {
        return encode_call_payload(*shared_box, call, protocol::unix_minute(*clock));
      });
  if (!sessions) return done(sessions.error());

  auto wait = std::make_shared<Wait>();
  wait->done = std::move(done);
  wait->sessions = *sessions;
  std::weak_ptr<Wait> weak = wait;
  wait->alarm = s->alarms().create_alarm([weak] {
    if (auto w = weak.lock()) w->finish(ZarvyError(ZarvyErrorCode::Timeout, "future has timed out"));
  });
  wait->alarm->set(s->alarms().clock().now() + container->config().connect_timeout);
  // Whatever the super node answers, the call got through or could not: the connection back
  // (or the container's own time-out) decides the tunnel.
  wait->sessions->next([wait](ZarvyResult<std::optional<std::shared_ptr<CallSession>>>) { wait->finish({}); });
}

}  // namespace vesk_wuq
