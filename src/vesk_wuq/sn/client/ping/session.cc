#include "vesk_wuq/sn/client/ping/session.h"

#include <mutex>

#include "vesk_base/base/log.h"
#include "vesk_wuq/protocol/common/exchange.h"
#include "vesk_wuq/protocol/common/sn.h"
#include "vesk_wuq/protocol/v0/sn.h"

namespace vesk_wuq {

namespace {
constexpr const char* kTarget = "vesk_wuq::sn::client::ping::udp";

bool passed(uint64_t now, uint64_t since, Duration limit) {
  return now > since && std::chrono::microseconds(now - since) > limit;
}
}  // namespace

bool seq_before(TempSeq a, TempSeq b) {
  if (a == b) return false;
  uint32_t diff = a.value > b.value ? a.value - b.value : b.value - a.value;
  if (a.value == 0 || b.value == 0 || diff < (1u << 31)) return a.value < b.value;
  return a.value > b.value;
}

std::shared_ptr<UdpPingSession> UdpPingSession::create(std::weak_ptr<SnCallStack> stack,
                                                       std::shared_ptr<TempSeqGenerator> gen, PingSessionParams params) {
  return std::make_shared<UdpPingSession>(Private{}, std::move(stack), std::move(gen), std::move(params));
}

UdpPingSession::UdpPingSession(Private, std::weak_ptr<SnCallStack> stack, std::shared_ptr<TempSeqGenerator> gen,
                               PingSessionParams params)
    : stack_(std::move(stack)),
      gen_(std::move(gen)),
      params_(std::move(params)),
      sn_id_(*params_.sn_device.desc_device_id()) {}

std::string UdpPingSession::to_string() const {
  return fmt::format("UdpSession{{sn:{}, local:{}}}", sn_id_.to_string(), params_.interface->to_string());
}

UdpPingSession::State UdpPingSession::state() const {
  std::shared_lock lock(mutex_);
  return state_;
}

ZarvyResult<PingSessionResp> UdpPingSession::outcome_locked() const {
  switch (state_) {
    case State::Responded:
      return *resp_;
    case State::Timeout:
      return ZarvyError(ZarvyErrorCode::Timeout, "sn server no response");
    default:
      return ZarvyError(ZarvyErrorCode::Interrupted, "user canceled");
  }
}

void UdpPingSession::start(Done done) {
  std::optional<TempSeq> first;
  {
    std::unique_lock lock(mutex_);
    if (state_ == State::Init) {
      auto stack = stack_.lock();
      uint64_t now = stack ? stack->zarvy_now() : 0;
      first_seq_ = last_seq_ = gen_->generate();
      start_time_ = last_send_time_ = now;
      state_ = State::Running;
      first = first_seq_;
    }
    if (state_ == State::Init || state_ == State::Running) {
      waiters_.push_back(std::move(done));
    } else {
      auto outcome = outcome_locked();
      lock.unlock();
      done(std::move(outcome));
      return;
    }
  }
  if (first) send_ping(*first);
}

void UdpPingSession::send_ping(TempSeq seq) const {
  auto stack = stack_.lock();
  if (!stack) return;  // no stack, nothing to sign with: the session ends by its time-out
  uint64_t now = stack->zarvy_now();
  protocol::SnPing ping{0,   0, seq, sn_id_, stack->local_id(), params_.carry_device ? std::optional(params_.local_device) : std::nullopt,
                        now, std::nullopt, std::nullopt};
  auto key = stack->keystore().create_key(params_.sn_device, true);
  if (!key) {
    VESK_LOG_WARN(kTarget, "{} send sn ping, seq={} without key: {}", to_string(), seq.to_string(),
                  key.error().to_string());
    return;
  }
  VESK_LOG_INFO(kTarget, "{} send sn ping, seq={} key={}", to_string(), seq.to_string(), key->key.to_string());
  protocol::PackageBox box(sn_id_, key->key);
  if (key->encrypted.is_unconfirmed()) {
    protocol::Exchange ex{seq, sn_id_, now, std::nullopt, params_.local_device, key->key.mix_key, key->encrypted.bytes};
    // An Exchange that is not signed would be refused: nothing goes out this round.
    if (auto signed_ex = ex.sign(stack->keystore().signer()); !signed_ex) {
      VESK_LOG_WARN(kTarget, "{} sign exchange failed: {}", to_string(), signed_ex.error().to_string());
      return;
    }
    box.push(std::move(ex));
  }
  box.push(std::move(ping));
  std::vector<vesk_base::Endpoint> remotes;
  vesk_base::Endpoint local = params_.interface->local();
  for (const auto& ep : params_.sn_endpoints) {
    if (ep.is_same_ip_version(local)) remotes.push_back(ep);
  }
  UdpSendPairs pairs = call_send_pairs({params_.interface}, remotes);
  for (const auto& [w, ep] : pairs) {
    VESK_LOG_DEBUG(kTarget, "{} ping seq:{} from {} to {}/{}", to_string(), seq.to_string(), local.to_string(),
                   sn_id_.to_string(), ep.to_string());
  }
  if (!pairs.empty()) stack->send_box_mult(box, pairs);
}

void UdpPingSession::end(std::unique_lock<std::shared_mutex>& lock, State to) {
  state_ = to;
  std::vector<Done> waiters;
  waiters.swap(waiters_);
  auto outcome = outcome_locked();
  lock.unlock();
  for (auto& w : waiters) w(outcome);
}

void UdpPingSession::on_time_escape(uint64_t now) {
  std::unique_lock lock(mutex_);
  if (state_ != State::Running) return;
  if (passed(now, start_time_, params_.resend_timeout)) {
    VESK_LOG_ERROR(kTarget, "{} timeout", to_string());
    end(lock, State::Timeout);
    return;
  }
  if (passed(now, last_send_time_, params_.resend_interval)) {
    TempSeq seq = gen_->generate();
    last_seq_ = seq;
    last_send_time_ = now;
    lock.unlock();
    send_ping(seq);
  }
}

void UdpPingSession::on_udp_ping_resp(const protocol::SnPingResp& resp, const vesk_base::Endpoint& from) {
  std::unique_lock lock(mutex_);
  if (state_ != State::Running) return;
  if (seq_before(resp.seq, first_seq_) || seq_before(last_seq_, resp.seq)) return;
  VESK_LOG_INFO(kTarget, "{} got response", to_string());
  resp_ = PingSessionResp{resp.end_point_array, ZarvyErrorCode::from_u16(resp.result), from};
  end(lock, State::Responded);
}

void UdpPingSession::stop() {
  VESK_LOG_ERROR(kTarget, "{} stop", to_string());
  std::unique_lock lock(mutex_);
  if (state_ != State::Init && state_ != State::Running) return;
  end(lock, State::Stopped);
}

std::shared_ptr<UdpPingSession> UdpPingSession::reset(std::optional<Device> device,
                                                      std::optional<vesk_base::Endpoint> sn_endpoint) const {
  PingSessionParams p = params_;
  if (device) p.local_device = std::move(*device);
  if (sn_endpoint) p.sn_endpoints = {*sn_endpoint};
  return create(stack_, gen_, std::move(p));
}

}  // namespace vesk_wuq
