// The package way of opening a stream: the stream's SYN goes out in SessionData over the remote's
// tunnel container at once and again every `stream.syn_retry_interval` until the remote's SYN-ACK
// arrives (the action is then PreEstablish) or the stream leaves Connecting (Closed); the driver
// then continues it into the selector that makes the stream's package carrier. There is no count
// limit: the stream's own connect time-out ends the resending.
//
//   auto action = PackageStreamAction::create(stream);
//   action->wait_pre_establish([=](ConnectStreamState s) { ... action->continue_connect(...); });
//   action->begin();
//
// Protocol state only: time through the stream's stack alarms.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vesk_base/base/clock.h"
#include "vesk_wuq/config/config.h"
#include "vesk_wuq/stream/builders.h"

namespace vesk_wuq {

class StreamContainer;

namespace stream_internal {
using StateWaiters = std::vector<std::function<void(ConnectStreamState)>>;
// The one wait of every connect action: `done` runs with the state once it has left Connecting1,
// at once when it has; otherwise it joins `waiters`, whom the action's move wakes after `mutex`.
void wait_pre_establish(std::mutex& mutex, const ConnectStreamState& state, StateWaiters& waiters,
                        std::function<void(ConnectStreamState)> done);
}  // namespace stream_internal

class PackageStreamAction final : public ConnectPackageStream,
                                  public std::enable_shared_from_this<PackageStreamAction> {
  struct Private {};

 public:
  // The stream must be connecting; the action follows it from here on.
  static std::shared_ptr<PackageStreamAction> create(const std::shared_ptr<StreamContainer>& stream);
  PackageStreamAction(Private, const std::shared_ptr<StreamContainer>& stream);

  // "ConnectPackageStream {stream:<stream container>}"
  const std::string& to_string() const { return display_; }
  ConnectStreamState state() const;
  // How many SYNs went to the tunnel container (sent or not).
  size_t syn_sent() const { return syn_sent_.load(); }

  void begin() override;
  ZarvyResult<OnPackageResult> on_session_data(const protocol::SessionData& package) override;
  void wait_pre_establish(std::function<void(ConnectStreamState)> done) override;
  void continue_connect(SelectorCallback done) override;

 private:
  // One pass of the resend loop; false once the SYN is no longer to be sent.
  bool send_syn();
  void on_stream_left_connecting(bool established);

  const std::weak_ptr<StreamContainer> stream_;
  const std::string display_;
  mutable std::mutex mutex_;
  ConnectStreamState state_ = ConnectStreamState::Connecting1;
  std::vector<std::function<void(ConnectStreamState)>> waiters_;
  std::optional<protocol::SessionData> syn_ack_;
  std::optional<protocol::SessionData> syn_;
  Duration interval_{};
  const vesk_base::Clock* clock_ = nullptr;
  std::unique_ptr<vesk_base::Alarm> alarm_;
  std::atomic<size_t> syn_sent_{0};
};

}  // namespace vesk_wuq
