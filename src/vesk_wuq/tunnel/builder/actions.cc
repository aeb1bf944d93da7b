#include "vesk_wuq/tunnel/builder/actions.h"

#include "vesk_base/base/log.h"

namespace vesk_wuq {

namespace {
constexpr const char* kTarget = "vesk_wuq::tunnel::builder::actions";
}

// The resend loop: it owns the action until the tunnel leaves Connecting, then lets it go.
struct SynUdpTunnel::Loop {
  std::shared_ptr<SynUdpTunnel> action;
  std::unique_ptr<vesk_base::Alarm> alarm;
  const vesk_base::Clock* clock = nullptr;
  std::mutex mutex;
};

std::shared_ptr<SynUdpTunnel> SynUdpTunnel::create(std::shared_ptr<udp::Tunnel> tunnel,
                                                   std::shared_ptr<const protocol::PackageBox> first_box,
                                                   Duration interval, vesk_base::AlarmFactory& alarms) {
  auto a = std::make_shared<SynUdpTunnel>(Private{}, std::move(tunnel), std::move(first_box), interval);
  // Already Active under another key: the remote knows us, take the new key and send nothing.
  if (a->tunnel_->try_update_key(a->first_box_->key)) return a;
  auto loop = std::make_shared<Loop>();
  loop->action = a;
  loop->clock = &alarms.clock();
  std::weak_ptr<Loop> weak = loop;
  {
    std::lock_guard lock(loop->mutex);
    loop->alarm = alarms.create_alarm([weak] {
      auto l = weak.lock();
      if (!l) return;
      std::lock_guard lock(l->mutex);
      if (!l->action) return;
      if (l->action->send_once()) {
        l->alarm->set(l->clock->now() + l->action->interval_);
      } else {
        l->action->loop_.reset();  // the loop ends: nothing keeps it any more
        l->action.reset();
      }
    });
    a->loop_ = loop;
    // The first send at once, from here: through the alarm it waited for the alarm thread to
    // wake, a hop in the middle of every set-up.
    if (a->send_once()) {
      loop->alarm->set(alarms.clock().now() + a->interval_);
    } else {
      a->loop_.reset();
      loop->action.reset();
    }
  }
  // The loop also ends the moment the tunnel leaves Connecting, so nothing of it outlives the
  // greeting waiting for a last alarm.
  a->tunnel_->wait_active([weak](TunnelState) {
    auto l = weak.lock();
    if (!l) return;
    std::lock_guard lock(l->mutex);
    if (!l->action) return;
    l->alarm->cancel();
    l->action->loop_.reset();
    l->action.reset();
  });
  return a;
}

SynUdpTunnel::SynUdpTunnel(Private, std::shared_ptr<udp::Tunnel> tunnel,
                           std::shared_ptr<const protocol::PackageBox> first_box, Duration interval)
    : tunnel_(std::move(tunnel)), first_box_(std::move(first_box)), interval_(interval) {}

std::string SynUdpTunnel::to_string() const { return "SynUdpTunnel{tunnel:" + tunnel_->to_string() + "}"; }

bool SynUdpTunnel::send_once() {
  if (!tunnel_->state().is_connecting()) return false;
  auto r = tunnel_->send_box(*first_box_);
  ++sends_;
  VESK_LOG_DEBUG(kTarget, "{} send first box result: {}", to_string(), r ? std::to_string(*r) : r.error().to_string());
  return true;
}

std::shared_ptr<ConnectTcpTunnel> ConnectTcpTunnel::create(std::shared_ptr<tcp::Tunnel> tunnel) {
  auto a = std::make_shared<ConnectTcpTunnel>(Private{}, std::move(tunnel));
  (void)a->tunnel_->connect();
  return a;
}

std::string ConnectTcpTunnel::to_string() const { return "ConnectTunnel{tunnel:" + tunnel_->to_string() + "}"; }

}  // namespace vesk_wuq
