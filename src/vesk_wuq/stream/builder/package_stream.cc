#include "vesk_wuq/stream/builder/package_stream.h"

#include "vesk_base/base/log.h"
#include "vesk_wuq/stream/container.h"
#include "vesk_wuq/tunnel/container.h"

namespace vesk_wuq {

namespace {
constexpr const char* kTarget = "vesk_wuq::tunnel::builder::package_stream";
}

std::string_view to_string(ConnectStreamState s) {
  switch (s) {
    case ConnectStreamState::Connecting1: return "Connecting1";
    case ConnectStreamState::PreEstablish: return "PreEstablish";
    case ConnectStreamState::Connecting2: return "Connecting2";
    case ConnectStreamState::Establish: return "Establish";
    case ConnectStreamState::Closed: return "Closed";
  }
  return "Closed";
}

namespace stream_internal {
void wait_pre_establish(std::mutex& mutex, const ConnectStreamState& state, StateWaiters& waiters,
                        std::function<void(ConnectStreamState)> done) {
  ConnectStreamState now;
  {
    std::lock_guard lock(mutex);
    if (state == ConnectStreamState::Connecting1) {
      waiters.push_back(std::move(done));
      return;
    }
    now = state;
  }
  done(now);
}
}  // namespace stream_internal

std::shared_ptr<PackageStreamAction> PackageStreamAction::create(const std::shared_ptr<StreamContainer>& stream) {
  auto a = std::make_shared<PackageStreamAction>(Private{}, stream);
  std::weak_ptr<PackageStreamAction> weak = a;
  stream->wait_establish([weak](ZarvyResult<void> r) {
    if (auto self = weak.lock()) self->on_stream_left_connecting(r.has_value());
  });
  return a;
}

PackageStreamAction::PackageStreamAction(Private, const std::shared_ptr<StreamContainer>& stream)
    : stream_(stream), display_("ConnectPackageStream {stream:" + stream->to_string() + "}") {}

ConnectStreamState PackageStreamAction::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void PackageStreamAction::on_stream_left_connecting(bool established) {
  std::vector<std::function<void(ConnectStreamState)>> wake;
  {
    std::lock_guard lock(mutex_);
    if (established && state_ == ConnectStreamState::Establish) return;
    if (state_ == ConnectStreamState::Connecting1) wake.swap(waiters_);
    state_ = ConnectStreamState::Closed;
    if (alarm_) alarm_->cancel();
  }
  for (auto& w : wake) w(ConnectStreamState::Closed);
}

void PackageStreamAction::begin() {
  auto stream = stream_.lock();
  std::optional<protocol::SessionData> syn = stream ? stream->syn_session_data() : std::nullopt;
  auto stack = stream ? stream->stack() : nullptr;
  if (!syn || !stack) {
    VESK_LOG_DEBUG(kTarget, "{} ingore sync sync session data proc for stream not in connecting state", display_);
    return;
  }
  std::weak_ptr<PackageStreamAction> weak = weak_from_this();
  {
    std::lock_guard lock(mutex_);
    if (alarm_) return;  // begun already
    syn_ = std::move(syn);
    interval_ = stack->stream_config().syn_retry_interval;
    clock_ = &stack->alarms().clock();
    alarm_ = stack->alarms().create_alarm([weak] {
      auto self = weak.lock();
      if (!self || !self->send_syn()) return;
      std::lock_guard lock(self->mutex_);
      if (self->state_ == ConnectStreamState::Connecting1) self->alarm_->set(self->clock_->now() + self->interval_);
    });
  }
  // The first SYN leaves at once; the alarm paces the ones after it.
  if (!send_syn()) return;
  std::lock_guard lock(mutex_);
  if (state_ == ConnectStreamState::Connecting1) alarm_->set(clock_->now() + interval_);
}

bool PackageStreamAction::send_syn() {
  protocol::SessionData syn;
  {
    std::lock_guard lock(mutex_);
    if (state_ != ConnectStreamState::Connecting1 || !syn_) return false;
    syn = *syn_;
  }
  VESK_LOG_TRACE(kTarget, "{} send sync session data", display_);
  auto stream = stream_.lock();
  auto tunnel = stream ? stream->tunnel() : nullptr;
  if (!tunnel) return false;
  ++syn_sent_;
  std::vector<protocol::DynamicPackage> packages;
  packages.emplace_back(std::move(syn));
  // A lost or refused send is made good by the next pass.
  (void)tunnel->send_packages(std::move(packages));
  return true;
}

ZarvyResult<OnPackageResult> PackageStreamAction::on_session_data(const protocol::SessionData& package) {
  std::vector<std::function<void(ConnectStreamState)>> wake;
  {
    std::lock_guard lock(mutex_);
    // A repeated SYN-ACK, or one after the stream went another way, changes nothing.
    if (state_ != ConnectStreamState::Connecting1 || !package.syn_info) return OnPackageResult::Handled;
    VESK_LOG_INFO(kTarget, "{} Connecting1=>PreEstablish", display_);
    syn_ack_ = package;
    state_ = ConnectStreamState::PreEstablish;
    wake.swap(waiters_);
    if (alarm_) alarm_->cancel();
  }
  for (auto& w : wake) w(ConnectStreamState::PreEstablish);
  return OnPackageResult::Handled;
}

void PackageStreamAction::wait_pre_establish(std::function<void(ConnectStreamState)> done) {
  stream_internal::wait_pre_establish(mutex_, state_, waiters_, std::move(done));
}

void PackageStreamAction::continue_connect(SelectorCallback done) {
  std::optional<protocol::SessionData> syn_ack;
  ConnectStreamState was;
  {
    std::lock_guard lock(mutex_);
    was = state_;
    if (state_ == ConnectStreamState::PreEstablish) {
      VESK_LOG_INFO(kTarget, "{} PreEstablish=>Establish", display_);
      syn_ack = std::move(syn_ack_);
      syn_ack_.reset();
      state_ = ConnectStreamState::Establish;
    }
  }
  if (!syn_ack) {
    VESK_LOG_ERROR(kTarget, "{} continue connect failed for in state {}", display_, vesk_wuq::to_string(was));
    return done(ZarvyError(ZarvyErrorCode::ErrorState, "continue connect on package stream not pre establish"));
  }
  // The remote's own session id is the one its SYN-ACK gives as the sender's.
  const IncreaseId remote = syn_ack->syn_info->from_session_id;
  done(StreamProviderSelector::package(remote, std::move(syn_ack)));
}

}  // namespace vesk_wuq
