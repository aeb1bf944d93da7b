#include "vesk_wuq/tunnel/builder/builder.h"

namespace vesk_wuq {

std::string_view to_string(TunnelBuilderState s) {
  switch (s) {
    case TunnelBuilderState::Connecting:
      return "Connecting";
    case TunnelBuilderState::Establish:
      return "Establish";
    case TunnelBuilderState::Closed:
      return "Closed";
  }
  return "?";
}

std::optional<ZarvyResult<void>> BuilderStateCell::outcome(TunnelBuilderState s) {
  switch (s) {
    case TunnelBuilderState::Connecting:
      return std::nullopt;
    case TunnelBuilderState::Establish:
      return ZarvyResult<void>{};
    case TunnelBuilderState::Closed:
      break;
  }
  return ZarvyResult<void>(ZarvyError(ZarvyErrorCode::Failed, "builder failed"));
}

TunnelBuilderState BuilderStateCell::get() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool BuilderStateCell::set(TunnelBuilderState to) {
  std::vector<EstablishCallback> woken;
  {
    std::lock_guard lock(mutex_);
    if (state_ != TunnelBuilderState::Connecting || to == TunnelBuilderState::Connecting) return false;
    state_ = to;
    woken.swap(waiters_);
  }
  for (auto& w : woken) w(*outcome(to));
  return true;
}

void BuilderStateCell::wait_establish(EstablishCallback done) {
  TunnelBuilderState now;
  {
    std::lock_guard lock(mutex_);
    now = state_;
    // Registered under the lock that `set` takes: a move between reading and registering
    // cannot be missed.
    if (now == TunnelBuilderState::Connecting) {
      waiters_.push_back(std::move(done));
      return;
    }
  }
  done(*outcome(now));
}

}  // namespace vesk_wuq
