#include "vesk_wuq/sn/client/call/call.h"

#include <algorithm>
#include <mutex>

#include "vesk_base/base/fatal.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/time.h"
#include "vesk_wuq/protocol/common/exchange.h"
#include "vesk_wuq/protocol/common/sn.h"
#include "vesk_wuq/protocol/v0/sn.h"
#include "vesk_wuq/sn/client/call/udp_call.h"

namespace vesk_wuq {

namespace {
constexpr const char* kTarget = "vesk_wuq::sn::client::call::client";

using protocol::Exchange;
using protocol::PackageBox;
using protocol::SnCall;

bool passed(uint64_t now, uint64_t since, Duration limit) {
  return now > since && std::chrono::microseconds(now - since) > limit;
}

// The box for the super node: an Exchange in front while the key still has to be sent.
ZarvyResult<std::shared_ptr<const PackageBox>> build_box(const SnCallStack& stack, const Device& sn_device,
                                                         const DeviceId& sn, const SnCall& call, std::string* key_text) {
  VESK_TRY(FoundKey key, stack.keystore().create_key(sn_device, true));
  PackageBox box(sn, key.key);
  if (key.encrypted.is_unconfirmed()) {
    VESK_TRY(Exchange ex, Exchange::from(call, key.encrypted.bytes, key.key.mix_key));
    VESK_TRY(ex.sign(stack.keystore().signer()));
    box.push(std::move(ex));
  }
  box.push(call);
  *key_text = key.key.to_string();
  return std::shared_ptr<const PackageBox>(std::make_shared<PackageBox>(std::move(box)));
}
}  // namespace

uint64_t SnCallStack::zarvy_now() const {
  return vesk_base::system_time_to_zarvy_time(keystore().clock().system_now());
}

UdpSendPairs call_send_pairs(const std::vector<UdpWriter>& locals, const std::vector<vesk_base::Endpoint>& remotes) {
  UdpSendPairs pairs;
  for (const auto& local : locals) {
    vesk_base::Endpoint l = local->local();
    for (const auto& remote : remotes) {
      if (l.is_same_ip_version(remote)) pairs.emplace_back(local, remote);
    }
  }
  return pairs;
}

ZarvyResult<Device> call_resp_result(const protocol::SnCallResp& resp) {
  if (resp.to_peer_info) return *resp.to_peer_info;
  return ZarvyError(ZarvyErrorCode::from_u16(resp.result), "sn response error");
}

const SnCall* box_sn_call(const PackageBox& box) {
  const protocol::DynamicPackage* p = udp::routing_package(box);
  return p ? p->get_if<SnCall>() : nullptr;
}

// ---- CallSession ---------------------------------------------------------------------------

ZarvyResult<std::shared_ptr<CallSession>> CallSession::create(std::shared_ptr<SnCallStack> stack, const DeviceId& sn,
                                                              const SnCall& call) {
  std::optional<Device> sn_device = stack->device_cache().get_inner(sn);
  if (!sn_device) return ZarvyError(ZarvyErrorCode::NotFound, "sn device not cached");
  std::string key_text;
  VESK_TRY(auto box, build_box(*stack, *sn_device, sn, call, &key_text));
  auto session = std::make_shared<CallSession>(Private{}, stack, sn, stack->call_config(), std::move(box));
  VESK_LOG_INFO(kTarget, "{} created, key={}", session->to_string(), key_text);
  return session;
}

CallSession::CallSession(Private, std::weak_ptr<SnCallStack> stack, DeviceId sn, SnCallConfig config,
                         std::shared_ptr<const PackageBox> box)
    : stack_(std::move(stack)), sn_(std::move(sn)), config_(config), box_(std::move(box)) {}

std::string CallSession::to_string() const {
  auto stack = stack_.lock();
  return fmt::format("CallSession{{local:{}, sn:{}}}", stack ? stack->local_id().to_string() : std::string("None"),
                     sn_.to_string());
}

std::shared_ptr<const PackageBox> CallSession::packages() const {
  std::shared_lock lock(mutex_);
  return box_;
}

CallSession::State CallSession::state() const {
  std::shared_lock lock(mutex_);
  return state_;
}

std::optional<ZarvyResult<Device>> CallSession::result() const {
  std::shared_lock lock(mutex_);
  return result_;
}

void CallSession::add_tunnel(std::shared_ptr<CallTunnel> tunnel) {
  VESK_LOG_INFO(kTarget, "{} add tunnel, tunnel={}", to_string(), tunnel->to_string());
  std::unique_lock lock(mutex_);
  if (state_ != State::Init) vesk_fatal("CallSession::add_tunnel after start");
  tunnels_.push_back(std::move(tunnel));
}

void CallSession::start(std::function<void()> done) {
  std::vector<std::shared_ptr<CallTunnel>> tunnels;
  {
    std::unique_lock lock(mutex_);
    if (state_ != State::Init) return;
    state_ = box_->has_exchange() ? State::CallingWithExchange : State::Calling;
    auto stack = stack_.lock();
    start_time_ = stack ? stack->zarvy_now() : 0;
    done_ = std::move(done);
    tunnels = tunnels_;
  }
  for (const auto& t : tunnels) start_tunnel(t);
}

void CallSession::start_tunnel(const std::shared_ptr<CallTunnel>& tunnel) {
  std::weak_ptr<CallSession> weak = weak_from_this();
  std::weak_ptr<CallTunnel> weak_tunnel = tunnel;
  tunnel->start([weak, weak_tunnel](CallOutcome outcome) {
    auto self = weak.lock();
    auto t = weak_tunnel.lock();
    if (self && t) self->sync_tunnel(t, std::move(outcome));
  });
}

void CallSession::sync_tunnel(const std::shared_ptr<CallTunnel>& /*tunnel*/, CallOutcome outcome) {
  std::function<void()> done;
  std::vector<std::shared_ptr<CallTunnel>> tunnels;
  EndpointPair pair = outcome.pair ? *outcome.pair : EndpointPair({}, {});
  {
    std::unique_lock lock(mutex_);
    if ((state_ != State::Calling && state_ != State::CallingWithExchange) || !outcome.pair) return;
    state_ = State::Responsed;
    result_ = std::move(outcome.result);
    done = std::move(done_);
    tunnels.swap(tunnels_);
  }
  if (auto stack = stack_.lock()) stack->sn_cache().add_active(sn_, pair);
  if (done) done();
  for (const auto& t : tunnels) t->cancel();
}

void CallSession::on_time_escape(uint64_t now) {
  std::vector<std::shared_ptr<CallTunnel>> tick;
  std::vector<std::shared_ptr<CallTunnel>> cancel;
  std::function<void()> done;
  std::optional<SnCall> rekey_call;
  {
    std::unique_lock lock(mutex_);
    if (state_ == State::Calling && passed(now, start_time_, config_.first_try_timeout)) {
      if (const SnCall* c = box_sn_call(*box_)) rekey_call = *c;
      state_ = State::CallingWithExchange;
    } else if (state_ == State::CallingWithExchange && passed(now, start_time_, config_.timeout)) {
      state_ = State::Error;
      result_ = ZarvyError(ZarvyErrorCode::Timeout, "session timeout");
      done = std::move(done_);
      cancel.swap(tunnels_);
    } else if (state_ == State::Calling || state_ == State::CallingWithExchange) {
      tick = tunnels_;
    }
  }
  if (rekey_call) rekey(std::move(*rekey_call));
  if (done) {
    VESK_LOG_INFO(kTarget, "{} session timeout", to_string());
    done();
  }
  for (const auto& t : cancel) t->cancel();
  for (const auto& t : tick) t->on_time_escape(now);
}

void CallSession::rekey(SnCall call) {
  // A re-key that cannot be made leaves the old box in place: the session still ends by its
  // own time limit, which counts from its start whatever happens here.
  auto stack = stack_.lock();
  if (!stack) return;
  std::optional<Device> sn_device = stack->device_cache().get_inner(sn_);
  if (!sn_device) {
    VESK_LOG_WARN(kTarget, "{} reset failed: sn device not cached", to_string());
    return;
  }
  stack->keystore().reset_peer(sn_);
  std::string key_text;
  auto box = build_box(*stack, *sn_device, sn_, call, &key_text);
  if (!box) {
    VESK_LOG_WARN(kTarget, "{} reset failed: {}", to_string(), box.error().to_string());
    return;
  }
  VESK_LOG_INFO(kTarget, "{} reset with key {}", to_string(), key_text);
  std::vector<std::shared_ptr<CallTunnel>> added;
  {
    std::unique_lock lock(mutex_);
    box_ = std::move(*box);
    uint64_t now = stack->zarvy_now();
    if (state_ != State::CallingWithExchange) return;
    auto elapsed = std::chrono::microseconds(now > start_time_ ? now - start_time_ : 0);
    if (elapsed >= config_.timeout) return;
    Duration remaining = config_.timeout - elapsed;
    size_t n = tunnels_.size();
    for (size_t i = 0; i < n; ++i) {
      if (auto t = tunnels_[i]->reset(remaining)) {
        tunnels_.push_back(t);
        added.push_back(std::move(t));
      }
    }
  }
  for (const auto& t : added) start_tunnel(t);
}

void CallSession::on_udp_call_resp(const protocol::SnCallResp& resp, const UdpWriter& interface,
                                   const vesk_base::Endpoint& from) {
  std::vector<std::shared_ptr<CallTunnel>> tunnels;
  {
    std::shared_lock lock(mutex_);
    if (state_ != State::Calling && state_ != State::CallingWithExchange) return;
    tunnels = tunnels_;
  }
  for (const auto& t : tunnels) t->on_udp_call_resp(resp, interface, from);
}

// ---- CallSessions --------------------------------------------------------------------------

CallSessions::CallSessions(Private, std::vector<std::shared_ptr<CallSession>> sessions, TempSeq seq, DeviceId remote)
    : sessions_(std::move(sessions)), seq_(seq), remote_(std::move(remote)) {}

std::shared_ptr<CallSessions> CallSessions::create(std::vector<std::shared_ptr<CallSession>> sessions, TempSeq seq,
                                                   DeviceId remote) {
  return std::make_shared<CallSessions>(Private{}, std::move(sessions), seq, std::move(remote));
}

std::optional<std::optional<std::shared_ptr<CallSession>>> CallSessions::take_ready() {
  if (state_ == State::Finished) return std::optional<std::shared_ptr<CallSession>>();
  if (!ready_.empty()) {
    auto s = ready_.front();
    ready_.erase(ready_.begin());
    if (ready_.empty() && finished_ == sessions_.size()) state_ = State::Finished;
    return std::optional<std::shared_ptr<CallSession>>(std::move(s));
  }
  if (finished_ == sessions_.size()) {
    state_ = State::Finished;
    return std::optional<std::shared_ptr<CallSession>>();
  }
  return std::nullopt;
}

void CallSessions::next(Next done) {
  bool start = false;
  std::optional<std::optional<std::shared_ptr<CallSession>>> answer;
  {
    std::unique_lock lock(mutex_);
    if (waiter_) {
      lock.unlock();
      done(ZarvyError(ZarvyErrorCode::ErrorState, "another caller waits for the next session"));
      return;
    }
    if (state_ == State::Init) {
      state_ = State::Running;
      start = true;
    }
    answer = take_ready();
    if (!answer) waiter_ = std::move(done);
  }
  if (start) {
    std::weak_ptr<CallSessions> weak = weak_from_this();
    for (const auto& s : sessions_) {
      std::weak_ptr<CallSession> ws = s;
      s->start([weak, ws] {
        auto self = weak.lock();
        auto session = ws.lock();
        if (self && session) self->sync_session(session);
      });
    }
  }
  if (answer) done(std::move(*answer));
}

void CallSessions::sync_session(const std::shared_ptr<CallSession>& session) {
  Next waiter;
  std::optional<std::optional<std::shared_ptr<CallSession>>> answer;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Running) return;
    ready_.push_back(session);
    ++finished_;
    if (waiter_) {
      answer = take_ready();
      if (answer) waiter = std::move(waiter_);
      waiter_ = nullptr;
    }
  }
  if (waiter) waiter(std::move(*answer));
}

// ---- CallManager ---------------------------------------------------------------------------

std::shared_ptr<CallManager> CallManager::create(std::weak_ptr<SnCallStack> stack) {
  auto s = stack.lock();
  // Seeded from the stack's clock; a manager without a stack calls nothing.
  const uint32_t seed = TempSeqGenerator::seed_at(vesk_base::zarvy_time_to_system_time(s ? s->zarvy_now() : 0));
  return std::make_shared<CallManager>(Private{}, std::move(stack), std::make_unique<TempSeqGenerator>(seed));
}

std::shared_ptr<CallManager> CallManager::create(std::weak_ptr<SnCallStack> stack, uint32_t seed) {
  return std::make_shared<CallManager>(Private{}, std::move(stack), std::make_unique<TempSeqGenerator>(seed));
}

CallManager::CallManager(Private, std::weak_ptr<SnCallStack> stack, std::unique_ptr<TempSeqGenerator> gen)
    : stack_(std::move(stack)), gen_(std::move(gen)) {}

std::string CallManager::to_string() const {
  auto stack = stack_.lock();
  return fmt::format("CallManager{{local:{}}}", stack ? stack->local_id().to_string() : std::string("None"));
}

void CallManager::add_tunnels(SnCallStack& stack, const std::shared_ptr<CallSession>& session,
                              const Device& sn_device) {
  const DeviceId& sn = session->sn();
  const std::vector<vesk_base::Endpoint> sn_endpoints =
      sn_device.connect_info() ? sn_device.connect_info()->endpoints : std::vector<vesk_base::Endpoint>{};
  if (std::optional<EndpointPair> active = stack.sn_cache().get_active(sn)) {
    VESK_LOG_INFO(kTarget, "{} call with cached active endpoints, sn={}, active={}", to_string(), sn.to_string(),
                  active->to_string());
    bool added = false;
    if (std::find(sn_endpoints.begin(), sn_endpoints.end(), active->remote) != sn_endpoints.end()) {
      if (active->local.is_udp()) {
        for (const auto& iface : stack.udp_interfaces()) {
          if (iface->local() == active->local) {
            session->add_tunnel(UdpCall::create(session, {iface}, {active->remote}));
            added = true;
            break;
          }
        }
      } else {
        for (const auto& local : stack.tcp_listener_locals()) {
          if (local != active->local) continue;
          if (auto t = stack.tcp_call(session, active->remote, session->config().timeout)) {
            session->add_tunnel(std::move(t));
            added = true;
          }
          break;
        }
      }
    }
    if (added) return;
    VESK_LOG_INFO(kTarget, "{} remove cached active, sn={}", to_string(), sn.to_string());
    stack.sn_cache().remove_active(sn);
  }
  session->add_tunnel(UdpCall::create(session, stack.udp_interfaces(), sn_endpoints));
  for (const auto& local : stack.tcp_listener_locals()) {
    if (!local.addr().is_ipv4()) continue;
    for (const auto& ep : sn_endpoints) {
      if (!ep.is_tcp() || !ep.addr().is_ipv4()) continue;
      if (auto t = stack.tcp_call(session, ep, session->config().timeout)) session->add_tunnel(std::move(t));
    }
    break;
  }
}

ZarvyResult<std::shared_ptr<CallSessions>> CallManager::call(
    const std::optional<std::vector<vesk_base::Endpoint>>& reverse_endpoints, const std::vector<DeviceId>& sn_list,
    const DeviceId& remote, const PayloadProducer& payload) {
  TempSeq seq = gen_->generate();
  auto stack = stack_.lock();
  if (!stack) return ZarvyError(ZarvyErrorCode::ErrorState, "stack released");
  if (stack->closed()) return ZarvyError(ZarvyErrorCode::ErrorState, "stack closed");
  std::vector<DeviceId> proxies = stack->active_proxies();
  Device peer_info = stack->call_peer_info();

  std::vector<std::shared_ptr<CallSession>> sessions;
  for (const DeviceId& sn : sn_list) {
    std::optional<Device> sn_device = stack->device_cache().get_inner(sn);
    if (!sn_device) return ZarvyError(ZarvyErrorCode::NotFound, "sn device not cached");
    SnCall call{0,      0, seq, sn, remote, stack->local_id(), reverse_endpoints,
                proxies.empty() ? std::nullopt : std::optional(proxies), peer_info, 0, {}, false};
    VESK_TRY(call.payload, payload(call));
    VESK_TRY(auto session, CallSession::create(stack, sn, call));
    add_tunnels(*stack, session, *sn_device);
    sessions.push_back(std::move(session));
  }
  auto calls = CallSessions::create(std::move(sessions), seq, remote);
  std::unique_lock lock(mutex_);
  calls_.insert_or_assign(seq, calls);
  return calls;
}

void CallManager::on_time_escape(uint64_t now) {
  std::vector<std::shared_ptr<CallSessions>> live;
  {
    std::unique_lock lock(mutex_);
    for (auto it = calls_.begin(); it != calls_.end();) {
      if (auto c = it->second.lock()) {
        live.push_back(std::move(c));
        ++it;
      } else {
        it = calls_.erase(it);
      }
    }
  }
  for (const auto& c : live) {
    for (const auto& s : c->sessions()) s->on_time_escape(now);
  }
}

void CallManager::on_udp_call_resp(const protocol::SnCallResp& resp, const UdpWriter& interface,
                                   const vesk_base::Endpoint& from) {
  std::shared_ptr<CallSessions> calls;
  {
    std::shared_lock lock(mutex_);
    auto it = calls_.find(resp.seq);
    if (it != calls_.end()) calls = it->second.lock();
  }
  if (!calls) {
    VESK_LOG_DEBUG(kTarget, "{} drop call resp of unknown {}", to_string(), resp.seq.to_string());
    return;
  }
  for (const auto& s : calls->sessions()) {
    if (s->sn() == resp.sn_peer_id) {
      s->on_udp_call_resp(resp, interface, from);
      return;
    }
  }
}

size_t CallManager::calls_in_progress() const {
  std::shared_lock lock(mutex_);
  return calls_.size();
}

}  // namespace vesk_wuq
