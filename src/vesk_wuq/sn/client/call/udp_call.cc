#include "vesk_wuq/sn/client/call/udp_call.h"

#include <mutex>

#include "vesk_base/base/log.h"
#include "vesk_wuq/protocol/v0/sn.h"

namespace vesk_wuq {

namespace {
constexpr const char* kTarget = "vesk_wuq::sn::client::call::udp";

bool passed(uint64_t now, uint64_t since, Duration limit) {
  return now > since && std::chrono::microseconds(now - since) > limit;
}
}  // namespace

std::shared_ptr<UdpCall> UdpCall::create(std::weak_ptr<CallSession> owner, std::vector<UdpWriter> locals,
                                         std::vector<vesk_base::Endpoint> remotes) {
  return std::make_shared<UdpCall>(Private{}, std::move(owner), std::move(locals), std::move(remotes));
}

UdpCall::UdpCall(Private, std::weak_ptr<CallSession> owner, std::vector<UdpWriter> locals,
                 std::vector<vesk_base::Endpoint> remotes)
    : owner_(std::move(owner)), locals_(std::move(locals)), remotes_(std::move(remotes)) {}

std::string UdpCall::to_string() const {
  std::string s = "UdpCall{owner:";
  if (auto o = owner_.lock()) {
    s += "Some(" + o->to_string() + ")";
  } else {
    s += "None";
  }
  s += ", locals:[";
  for (size_t i = 0; i < locals_.size(); ++i) s += (i ? ", " : "") + locals_[i]->to_string();
  s += "], remotes:[";
  for (size_t i = 0; i < remotes_.size(); ++i) s += (i ? ", " : "") + remotes_[i].to_string();
  return s + "]}";
}

void UdpCall::start(std::function<void(CallOutcome)> done) {
  {
    std::unique_lock lock(mutex_);
    if (state_ != State::Init) return;
    auto owner = owner_.lock();
    auto stack = owner ? owner->stack() : nullptr;
    start_time_ = last_send_time_ = stack ? stack->zarvy_now() : 0;
    state_ = State::Calling;
    done_ = std::move(done);
  }
  send_call();
}

void UdpCall::send_call() const {
  auto owner = owner_.lock();
  if (!owner) return;
  auto stack = owner->stack();
  if (!stack) return;
  std::shared_ptr<const protocol::PackageBox> box = owner->packages();
  stack->send_box_mult(*box, call_send_pairs(locals_, remotes_));
}

void UdpCall::end(std::unique_lock<std::shared_mutex>& lock, CallOutcome outcome) {
  state_ = outcome.pair ? State::Responsed : State::Error;
  std::function<void(CallOutcome)> done = std::move(done_);
  done_ = nullptr;
  lock.unlock();
  if (done) done(std::move(outcome));
}

void UdpCall::cancel() {
  std::unique_lock lock(mutex_);
  if (state_ != State::Calling) return;
  end(lock, CallOutcome{ZarvyError(ZarvyErrorCode::Interrupted, "user canceled"), std::nullopt});
}

void UdpCall::on_time_escape(uint64_t now) {
  std::unique_lock lock(mutex_);
  if (state_ != State::Calling) return;
  auto owner = owner_.lock();
  if (!owner) {
    end(lock, CallOutcome{ZarvyError(ZarvyErrorCode::ErrorState, "udp call canceled"), std::nullopt});
    return;
  }
  if (passed(now, start_time_, owner->config().timeout)) {
    end(lock, CallOutcome{ZarvyError(ZarvyErrorCode::Timeout, "udp call timeout"), std::nullopt});
    return;
  }
  if (passed(now, last_send_time_, owner->config().resend_interval)) {
    last_send_time_ = now;
    lock.unlock();
    VESK_LOG_DEBUG(kTarget, "{} resend", to_string());
    send_call();
  }
}

void UdpCall::on_udp_call_resp(const protocol::SnCallResp& resp, const UdpWriter& interface,
                               const vesk_base::Endpoint& from) {
  std::unique_lock lock(mutex_);
  if (state_ != State::Calling) return;
  vesk_base::Endpoint local = interface->local();
  if (!local.is_same_ip_version(from) || local.is_tcp() != from.is_tcp()) return;
  end(lock, CallOutcome{call_resp_result(resp), EndpointPair(local, from)});
}

}  // namespace vesk_wuq
