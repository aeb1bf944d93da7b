// The accepting side of a stream a remote opens. The application's confirm fixes the answer once:
// the SYN-ACK (and the TcpAckConnection for the TCP way) built then is what every later answer of
// this builder carries. Over UDP the SYN-ACK leaves the moment the answer is confirmed and again
// every `tunnel.container.syn_udp_interval` while the stream connects, and once more for every SYN
// the remote repeats after the confirm; the stream is established by the remote's first package
// without syn info, and only once the answer is confirmed and that package names this stream. The
// builder follows the stream: Establish once the stream is established, Closed once its connecting
// ends otherwise (the stream's own time-out included, so an application that never confirms fails
// the connect). Over a TCP connection the remote opened with a TcpSynConnection, the confirm's
// TcpAckConnection is the answer box, and the stream is carried on that connection; an
// application that never confirms leaves the connection unanswered until the time-out drops it.
// Asked through a tunnel to connect back (a TcpSynConnection with the remote's TCP endpoints),
// it connects to at most 8 of them that name one host, and on each sends the confirm's
// TcpAckConnection as the first box once the answer is confirmed; the remote's
// TcpAckAckConnection result 0 carries the stream there, 1 is its refusal (Reject "remote
// rejected"), and any other answer is InvalidData "invalid response" and kills that TCP tunnel.
// Called through a super node (the caller's box holds its SynTunnel and the stream's SYN), it
// tries every way back at once: a TCP connection to each TCP endpoint of the caller (opened at
// once, answered once the answer is confirmed, handed to its TCP tunnel when it never is), a
// UDP tunnel from each local UDP interface to each caller endpoint of its IP version greeted
// with a SynTunnel under the caller's sequence and key followed by the SYN-ACK, and the
// caller's active proxies, then ours, through a proxy builder whose answers it takes.
//
//   auto b = StreamAcceptBuilder::create(stream, tunnel);     // from StreamContainer::accept
//   b->on_session_data(syn);                                 // the remote's SYN
//   b->confirm(answer, [](ZarvyResult<void> r) { ... });     // the application's answer
//
// Protocol state only: time through the stream's stack alarms.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vesk_base/base/clock.h"
#include "vesk_wuq/config/config.h"
#include "vesk_wuq/stream/builder/tcp_stream.h"
#include "vesk_wuq/stream/builders.h"
#include "vesk_wuq/tunnel/builder/connect_tunnel.h"

namespace vesk_wuq {

class StreamContainer;

class StreamAcceptBuilder final : public AcceptStreamBuilder,
                                  public std::enable_shared_from_this<StreamAcceptBuilder> {
  struct Private {};

 public:
  // The answers of a confirm.
  struct ConfirmSynAck {
    protocol::SessionData syn_ack;
    protocol::TcpAckConnection tcp_ack;
  };
  // Null once the builder has left Connecting without a confirm.
  using ConfirmWaiter = std::function<void(std::shared_ptr<const ConfirmSynAck>)>;

  // `io` answers the streams a remote opens on a TCP connection; without it they are refused.
  // `calls` is the stack a super node's call is answered through; without it calls are refused.
  static std::shared_ptr<StreamAcceptBuilder> create(const std::shared_ptr<StreamContainer>& stream,
                                                     const std::shared_ptr<TunnelContainer>& tunnel,
                                                     std::shared_ptr<StreamTcpIo> io = nullptr,
                                                     std::weak_ptr<TunnelBuilderStack> calls = {});
  StreamAcceptBuilder(Private, const std::shared_ptr<StreamContainer>& stream,
                      const std::shared_ptr<TunnelContainer>& tunnel, std::shared_ptr<StreamTcpIo> io,
                      std::weak_ptr<TunnelBuilderStack> calls);

  // The first box of the UDP tunnels toward a caller: its SynTunnel answered under its own
  // sequence and key (send time 0, versions 0, no Exchange), announcing `local`, then `syn_ack`.
  static ZarvyResult<protocol::PackageBox> called_box(const protocol::PackageBox& caller_box, const Device& local,
                                                      const protocol::SessionData& syn_ack);

  // "AcceptStreamBuilder{stream:<stream container>}"
  const std::string& to_string() const { return display_; }
  // How many SYN-ACKs went to the tunnel container.
  size_t syn_ack_sent() const { return syn_ack_sent_.load(); }
  // `done` once the answer is confirmed (at once if it is), or with null once the builder has
  // left Connecting without one.
  void wait_confirm(ConfirmWaiter done);

  // TunnelBuilder
  ZarvyResult<OnPackageResult> on_package(const protocol::AckProxy& package, const DeviceId& proxy) override;
  TempSeq sequence() const override { return sequence_; }
  TunnelBuilderState state() const override;
  void wait_establish(EstablishCallback done) override;
  // Returns at once; the ways back start as the description above says.
  ZarvyResult<void> on_called(const protocol::SnCalled& called, const protocol::PackageBox& caller_box) override;

  // AcceptStreamBuilder
  void confirm(Bytes answer, std::function<void(ZarvyResult<void>)> done) override;
  ZarvyResult<OnPackageResult> on_session_data(const protocol::SessionData& package) override;
  ZarvyResult<OnPackageResult> on_tcp_syn_connection(const protocol::TcpSynConnection& package) override;
  ZarvyResult<OnPackageResult> on_tcp_syn_connection(const protocol::TcpSynConnection& package,
                                                     AcceptInterfacePtr interface) override;

 private:
  // The stream is already accepting when the first package or confirm reaches the builder (it
  // is made before the stream's state says so): the builder starts following it then.
  void follow_stream();
  void on_stream_left_connecting(bool established);
  // The UDP way's record, made by the remote's first SYN; false once not Connecting.
  bool open_package_stream(IncreaseId remote_session_id);
  void on_confirmed_resend(std::shared_ptr<const ConfirmSynAck> confirmed);
  void resend_syn_ack();
  void send_syn_ack(const protocol::SessionData& syn_ack);
  // One connect back to `remote`, for the remote session `remote_session`. A `called` one makes
  // its TCP tunnel first and hands it the connection when the answer is never confirmed.
  void reverse_connect(Endpoint remote, vesk_base::Device device, MixAesKey key, uint64_t timestamp,
                       IncreaseId remote_session, bool called = false);
  // The UDP and proxy ways of a call once the answer is confirmed.
  void answer_call(const protocol::PackageBox& caller_box, const std::vector<DeviceId>& active_pn_list,
                   const protocol::SessionData& syn_ack);
  void reverse_answered(const Endpoint& remote, ZarvyResult<StreamSocket> r, uint64_t timestamp,
                        IncreaseId remote_session);

  const std::weak_ptr<StreamContainer> stream_;
  const std::weak_ptr<TunnelContainer> tunnel_;
  const std::shared_ptr<StreamTcpIo> io_;
  const std::weak_ptr<TunnelBuilderStack> calls_;
  const TempSeq sequence_;
  const IncreaseId local_id_;
  const std::string display_;
  std::atomic<bool> following_{false};
  BuilderStateCell cell_;

  mutable std::mutex mutex_;
  bool connecting_ = true;
  bool reverse_connecting_ = false;
  // Made by the first call answered while Connecting; dropped as the builder leaves it.
  std::shared_ptr<ProxyAttempt> proxy_;
  std::shared_ptr<const ConfirmSynAck> confirmed_;
  std::vector<ConfirmWaiter> confirm_waiters_;
  // The package stream: the remote's session id from its SYN, and the SYN-ACK resend alarm.
  std::optional<IncreaseId> package_remote_;
  std::unique_ptr<vesk_base::Alarm> resend_alarm_;
  Duration resend_interval_{};
  const vesk_base::Clock* clock_ = nullptr;
  std::atomic<size_t> syn_ack_sent_{0};
};

}  // namespace vesk_wuq
