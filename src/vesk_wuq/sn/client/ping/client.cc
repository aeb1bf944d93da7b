#include "vesk_wuq/sn/client/ping/client.h"

#include <mutex>

#include "vesk_base/base/log.h"
#include "vesk_wuq/protocol/v0/sn.h"

namespace vesk_wuq {

namespace {
constexpr const char* kTarget = "vesk_wuq::sn::client::ping::client";

uint64_t after(uint64_t now, Duration d) {
  return now + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}
}  // namespace

std::shared_ptr<PingClient> PingClient::create(std::weak_ptr<SnCallStack> stack, std::shared_ptr<TempSeqGenerator> gen,
                                               PingClientTimes times, Device local_device, Device sn_device) {
  return std::make_shared<PingClient>(Private{}, std::move(stack), std::move(gen), times, std::move(local_device),
                                      std::move(sn_device));
}

PingClient::PingClient(Private, std::weak_ptr<SnCallStack> stack, std::shared_ptr<TempSeqGenerator> gen,
                       PingClientTimes times, Device local_device, Device sn_device)
    : stack_(std::move(stack)),
      gen_(std::move(gen)),
      times_(times),
      sn_device_(std::move(sn_device)),
      sn_id_(*sn_device_.desc_device_id()),
      local_device_(std::move(local_device)) {}

std::string PingClient::to_string() const {
  return fmt::format("PingClients{{local:{}, sn:{}}}", local_device().desc_device_id()->to_string(), sn_id_.to_string());
}

Device PingClient::local_device() const {
  std::shared_lock lock(device_mutex_);
  return local_device_;
}

PingClient::V4 PingClient::v4_state() const {
  std::shared_lock lock(mutex_);
  return v4_;
}

std::optional<PingClient::ActiveStep> PingClient::active_step() const {
  std::shared_lock lock(mutex_);
  if (v4_ != V4::Active) return std::nullopt;
  return step_;
}

ZarvyResult<SnStatus> PingClient::status_of(V4 s) {
  if (s == V4::Active) return SnStatus::Online;
  if (s == V4::Timeout) return SnStatus::Offline;
  return ZarvyError(ZarvyErrorCode::Interrupted, "user canceled");
}

void PingClient::wait_online(Waiter done) {
  VESK_LOG_INFO(kTarget, "{} waiting online", to_string());
  bool start_now = false;
  {
    std::unique_lock lock(mutex_);
    if (v4_ == V4::Init || v4_ == V4::Connecting) {
      start_now = v4_ == V4::Init && waiters_.empty();
      waiters_.push_back(std::move(done));
    } else {
      auto s = status_of(v4_);
      lock.unlock();
      done(std::move(s));
      return;
    }
  }
  if (!start_now) return;
  if (auto stack = stack_.lock()) {
    start(stack);
  } else {
    std::vector<Waiter> waiters;
    {
      std::unique_lock lock(mutex_);
      v4_ = V4::Stopped;
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w(ZarvyError(ZarvyErrorCode::Interrupted, "stack released"));
  }
}

void PingClient::start(std::shared_ptr<SnCallStack> stack) {
  VESK_LOG_INFO(kTarget, "{} started", to_string());
  Device device = local_device();
  const std::vector<vesk_base::Endpoint> sn_eps =
      sn_device_.connect_info() ? sn_device_.connect_info()->endpoints : std::vector<vesk_base::Endpoint>{};
  auto session_for = [&](const UdpWriter& iface, bool carry) -> Session {
    vesk_base::Endpoint local = iface->local();
    std::vector<vesk_base::Endpoint> eps;
    for (const auto& ep : sn_eps) {
      if (ep.is_udp() && ep.is_same_ip_version(local)) eps.push_back(ep);
    }
    if (eps.empty()) return nullptr;
    auto s = UdpPingSession::create(
        stack_, gen_, PingSessionParams{times_.resend_interval, times_.resend_timeout, iface, eps, device, sn_device_, carry});
    VESK_LOG_INFO(kTarget, "{} add session {}", to_string(), s->to_string());
    return s;
  };
  std::vector<Session> v4;
  Session v6;
  for (const auto& iface : stack->udp_interfaces()) {
    if (!iface->local().addr().is_ipv4()) continue;
    if (auto s = session_for(iface, true)) v4.push_back(std::move(s));
  }
  for (const auto& iface : stack->udp_interfaces()) {
    if (iface->local().addr().is_ipv4()) continue;
    if ((v6 = session_for(iface, false))) break;
  }
  std::vector<Waiter> failed;
  {
    std::unique_lock lock(mutex_);
    if (v4_ != V4::Init) return;
    if (v4.empty()) {
      v4_ = V4::Stopped;
      failed.swap(waiters_);
    } else {
      v4_ = V4::Connecting;
      connecting_ = v4;
      if (v6) {
        v6_ = V6::Running;
        v6_session_ = v6;
      }
    }
  }
  for (auto& w : failed) w(ZarvyError(ZarvyErrorCode::Interrupted, "no bound endpoint"));
  if (!failed.empty()) return;
  for (const auto& s : v4) start_session(s);
  if (v6) start_session(v6);
}

void PingClient::start_session(const Session& s) {
  std::weak_ptr<PingClient> weak = weak_from_this();
  std::weak_ptr<UdpPingSession> ws = s;
  s->start([weak, ws](ZarvyResult<PingSessionResp> outcome) {
    auto self = weak.lock();
    auto session = ws.lock();
    if (self && session) self->sync_session_resp(session, std::move(outcome));
  });
}

void PingClient::sync_session_resp(const Session& s, ZarvyResult<PingSessionResp> outcome) {
  VESK_LOG_INFO(kTarget, "{} wait session {} finished {}", to_string(), s->to_string(),
                outcome ? "answered" : outcome.error().to_string());
  if (s->local().addr().is_ipv4()) {
    sync_ipv4(s, std::move(outcome));
  } else {
    sync_ipv6(s, std::move(outcome));
  }
}

void PingClient::sync_ipv4(const Session& s, ZarvyResult<PingSessionResp> outcome) {
  auto stack = stack_.lock();
  uint64_t now = stack ? stack->zarvy_now() : 0;
  std::vector<Waiter> wake;
  Session to_start;
  std::optional<std::pair<vesk_base::Endpoint, vesk_base::Endpoint>> learnt;
  std::optional<EndpointPair> record;
  bool remove_active = false;
  bool ping_once = false;
  bool reset_keys = false;
  V4 after_state;
  {
    std::unique_lock lock(mutex_);
    if (v4_ == V4::Connecting) {
      auto it = std::find_if(connecting_.begin(), connecting_.end(),
                             [&](const Session& c) { return c->local() == s->local(); });
      if (it == connecting_.end()) return;
      if (!outcome) {
        connecting_.erase(it);
        if (connecting_.empty()) {
          VESK_LOG_ERROR(kTarget, "{} timeout", to_string());
          v4_ = V4::Timeout;
          wake.swap(waiters_);
        }
      } else {
        VESK_LOG_INFO(kTarget, "{} online", to_string());
        v4_ = V4::Active;
        step_ = ActiveStep::Wait;
        v4_next_ = after(now, times_.ping_interval);
        v4_session_ = s->reset(std::nullopt, outcome->from);
        connecting_.clear();
        wake.swap(waiters_);
        record = EndpointPair(s->local(), outcome->from);
        if (!outcome->end_point_array.empty()) learnt = std::pair{s->local(), outcome->end_point_array.front()};
      }
    } else if (v4_ == V4::Active && v4_session_) {
      if (v4_session_->local().addr().ip() != s->local().addr().ip()) return;
      if (step_ == ActiveStep::Wait) {
        if (outcome && !outcome->end_point_array.empty()) {
          learnt = std::pair{s->local(), outcome->end_point_array.front()};
        }
      } else if (v4_session_->local() == s->local()) {
        if (outcome) {
          step_ = ActiveStep::Wait;
          v4_next_ = after(now, times_.ping_interval);
          v4_session_ = s->reset(std::nullopt, std::nullopt);
          if (!outcome->end_point_array.empty()) {
            learnt = std::pair{s->local(), outcome->end_point_array.front()};
          } else if (outcome->result == ZarvyErrorCode::NotFound) {
            ping_once = true;
          }
        } else if (step_ == ActiveStep::FirstTry) {
          reset_keys = true;
          VESK_LOG_INFO(kTarget, "{} start second try", to_string());
          step_ = ActiveStep::SecondTry;
          v4_session_ = s->reset(std::nullopt, std::nullopt);
          to_start = v4_session_;
        } else {
          VESK_LOG_ERROR(kTarget, "{} timeout", to_string());
          v4_ = V4::Timeout;
          v4_session_.reset();
          wake.swap(waiters_);
          remove_active = true;
        }
      }
    } else {
      return;
    }
    after_state = v4_;
  }
  if (stack) {
    if (record) stack->sn_cache().add_active(sn_id_, *record);
    if (remove_active) stack->sn_cache().remove_active(sn_id_);
    // The retry goes under fresh keys: the super node may have lost the old one.
    if (reset_keys) stack->keystore().reset_peer(sn_id_);
  }
  if (to_start) start_session(to_start);
  for (auto& w : wake) w(status_of(after_state));
  if (learnt) {
    update_local(learnt->first, learnt->second);
  } else if (ping_once) {
    ping_ipv4_once();
  }
}

void PingClient::sync_ipv6(const Session& s, ZarvyResult<PingSessionResp> outcome) {
  auto stack = stack_.lock();
  uint64_t now = stack ? stack->zarvy_now() : 0;
  {
    std::unique_lock lock(mutex_);
    if (v6_ != V6::Running || v6_session_ != s) return;
    v6_ = V6::Wait;
    v6_next_ = after(now, times_.ping_interval);
    v6_session_ = s->reset(std::nullopt, std::nullopt);
  }
  if (outcome && !outcome->end_point_array.empty()) update_local(s->local(), outcome->end_point_array.front());
}

void PingClient::on_time_escape(uint64_t now) {
  std::vector<Session> tick;
  std::vector<Session> start_now;
  {
    std::unique_lock lock(mutex_);
    if (v4_ == V4::Connecting) {
      tick = connecting_;
    } else if (v4_ == V4::Active && v4_session_) {
      if (step_ != ActiveStep::Wait) {
        tick.push_back(v4_session_);
      } else if (v4_next_ < now) {
        step_ = ActiveStep::FirstTry;
        start_now.push_back(v4_session_);
        tick.push_back(v4_session_);
      }
    }
    if (v6_ == V6::Running) {
      tick.push_back(v6_session_);
    } else if (v6_ == V6::Wait && v6_next_ < now) {
      v6_ = V6::Running;
      start_now.push_back(v6_session_);
      tick.push_back(v6_session_);
    }
  }
  for (const auto& s : start_now) start_session(s);
  for (const auto& s : tick) s->on_time_escape(now);
}

void PingClient::ping_ipv4_once() {
  VESK_LOG_INFO(kTarget, "{} ping once", to_string());
  Session s;
  {
    std::unique_lock lock(mutex_);
    if (v4_ != V4::Active || step_ != ActiveStep::Wait || !v4_session_) return;
    v4_session_ = v4_session_->reset(local_device(), std::nullopt);
    step_ = ActiveStep::FirstTry;
    s = v4_session_;
  }
  start_session(s);
}

void PingClient::update_local(const vesk_base::Endpoint& local, const vesk_base::Endpoint& outer) {
  auto stack = stack_.lock();
  if (!stack || !stack->update_outer(local, outer)) return;
  VESK_LOG_INFO(kTarget, "{} update local {} => {}", to_string(), local.to_string(), outer.to_string());
  Device copy = local_device();
  if (!copy.mut_connect_info()) return;
  copy.mut_connect_info()->sn_list = {sn_id_};
  copy.mut_connect_info()->endpoints = stack->published_endpoints();
  // A device whose body no longer matches its signature is never published: without a new
  // signature the old device stays and nothing is sent.
  if (auto signed_body = resign_device_body(copy, stack->keystore().signer(), stack->zarvy_now()); !signed_body) {
    VESK_LOG_WARN(kTarget, "{} update local kept the old device: {}", to_string(), signed_body.error().to_string());
    return;
  }
  {
    std::unique_lock lock(device_mutex_);
    if (copy.body->update_time <= local_device_.body->update_time) return;
    local_device_ = std::move(copy);
  }
  if (local.addr().is_ipv4()) {
    ping_ipv4_once();
    return;
  }
  std::weak_ptr<PingClient> weak = weak_from_this();
  wait_online([weak](ZarvyResult<SnStatus> s) {
    if (auto self = weak.lock(); self && s && *s == SnStatus::Online) self->ping_ipv4_once();
  });
}

void PingClient::on_udp_ping_resp(const protocol::SnPingResp& resp, const vesk_base::Endpoint& from,
                                  const UdpWriter& interface) {
  std::vector<Session> targets;
  vesk_base::Endpoint local = interface->local();
  {
    std::shared_lock lock(mutex_);
    if (from.addr().is_ipv4()) {
      if (v4_ == V4::Connecting) {
        for (const auto& s : connecting_) {
          if (s->local() == local) targets.push_back(s);
        }
      } else if (v4_ == V4::Active && step_ != ActiveStep::Wait && v4_session_ && v4_session_->local() == local) {
        targets.push_back(v4_session_);
      }
    } else if (v6_ == V6::Running && v6_session_ && v6_session_->local() == local) {
      targets.push_back(v6_session_);
    }
  }
  for (const auto& s : targets) s->on_udp_ping_resp(resp, from);
}

}  // namespace vesk_wuq
