// The call tunnel that reaches a super node over one TCP connection: connect to one TCP
// endpoint of the super node, send the session's SnCall as the connection's first box (an
// Exchange in front while the key is new), read the super node's first box back and take its
// SnCallResp. One attempt, no resend, limited by the time it was made with; the connection
// closes when the attempt ends. The pair it reports has the wildcard local endpoint: the local
// port of an outgoing connection names nothing another call could reuse.
//
//   auto t = SnTcpCall::create(session, sn_tcp_endpoint, config.sn_client.call.timeout, stack.socket_namespace(),
//                              stack.alarms());
//   session->add_tunnel(t);
//
// The attempt runs as a task of the runtime; one lock guards the state, never held across I/O.
#pragma once

#include "vesk_runtime/runtime.h"
#include "vesk_wuq/interface/socket_namespace.h"
#include "vesk_wuq/sn/client/call/call.h"

namespace vesk_wuq {

class SnTcpCall final : public CallTunnel, public std::enable_shared_from_this<SnTcpCall> {
  struct Private {};

 public:
  // The connection's socket is made in `ns`, the stack's namespace; the attempt's time runs on
  // `alarms`, the stack's, which outlive the call.
  static std::shared_ptr<SnTcpCall> create(std::weak_ptr<CallSession> owner, vesk_base::Endpoint remote,
                                           Duration timeout, interface::SocketNamespace ns,
                                           vesk_base::AlarmFactory& alarms);
  SnTcpCall(Private, std::weak_ptr<CallSession> owner, vesk_base::Endpoint remote, Duration timeout,
            interface::SocketNamespace ns, vesk_base::AlarmFactory& alarms);

  // "TcpCall{owner:Some(<session>), remote:<endpoint>}"
  std::string to_string() const override;
  void start(std::function<void(CallOutcome)> done) override;
  void cancel() override;
  std::shared_ptr<CallTunnel> reset(Duration remaining) override;

  // One attempt, as the task runs it: the answer's device or error, or the attempt's failure
  // (the bool says whether the super node answered).
  static vesk_runtime::Task<std::pair<ZarvyResult<Device>, bool>> call_proc(std::weak_ptr<CallSession> owner,
                                                                            vesk_base::Endpoint remote,
                                                                            Duration timeout,
                                                                            interface::SocketNamespace ns,
                                                                            vesk_base::AlarmFactory& alarms);
  // The outcome the answer box carries: Failed "empty resp box", Failed "invalid resp box type",
  // or the SnCallResp's device or error.
  static ZarvyResult<Device> read_answer(const protocol::PackageBox& box);

 private:
  enum class State : uint8_t { Init, Calling, Responsed, Error };
  void finish(std::pair<ZarvyResult<Device>, bool> outcome);

  const std::weak_ptr<CallSession> owner_;
  const vesk_base::Endpoint remote_;
  const Duration timeout_;
  const interface::SocketNamespace ns_;
  vesk_base::AlarmFactory& alarms_;
  mutable std::mutex mutex_;
  State state_ = State::Init;
  std::function<void(CallOutcome)> done_;
  vesk_runtime::JoinHandle<void> task_;
};

}  // namespace vesk_wuq
