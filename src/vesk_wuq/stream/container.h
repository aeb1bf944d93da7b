// One reliable byte stream between this device and one remote device on a virtual port: its
// identity, its state machine (Initial, Connecting, Establish, Closing, Closed), the first
// answer the connecting side has not read yet, and the routing of the handshake and data
// packages that arrive for it. After the handshake it forwards reads, writes and shutdowns to
// its carrier (a StreamProvider). The user's handle is the StreamGuard; the stack's stream
// manager holds every live container.
//
//   auto stream = StreamContainer::create(stack, tunnel, 80, id, tunnel->generate_sequence());
//   stream->connect(question, params, [](ZarvyResult<void> r) { ... });   // Ok once Establish
//   ...
//   size_t n = stream->read_first_answer(buf);
//
// Protocol state only: time through the stack's alarms, waiting through callbacks. One
// reader-writer lock guards the state; under it the container only starts the carrier and
// collects what to wake, and every handler it routes a package to runs after the lock is
// released. The first-answer slot has its own lock, taken after the state lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "vesk_base/base/clock.h"
#include "vesk_wuq/protocol/v0/datagram.h"
#include "vesk_wuq/protocol/v0/tcp.h"
#include "vesk_wuq/stream/builders.h"
#include "vesk_wuq/stream/connector.h"
#include "vesk_wuq/stream/provider.h"
#include "vesk_wuq/stream/stack.h"

namespace vesk_wuq {

class TunnelContainer;
struct BuildTunnelParams;

// The longest first question and first answer.
inline constexpr size_t kMaxFirstPayload = 25600;

// The public view of a stream's state.
class StreamState {
 public:
  enum class Kind : uint8_t { Connecting, Establish, Closing, Closed };
  static StreamState connecting() { return StreamState(Kind::Connecting, 0); }
  static StreamState establish(uint64_t remote_timestamp) { return StreamState(Kind::Establish, remote_timestamp); }
  static StreamState closing() { return StreamState(Kind::Closing, 0); }
  static StreamState closed() { return StreamState(Kind::Closed, 0); }

  Kind kind() const { return kind_; }
  bool is_establish() const { return kind_ == Kind::Establish; }
  uint64_t remote_timestamp() const { return remote_timestamp_; }
  // "StreamState::Connecting", "StreamState::Establish(<t>)", "StreamState::Closing",
  // "StreamState::Closed".
  std::string to_string() const;
  friend bool operator==(const StreamState&, const StreamState&) = default;

 private:
  StreamState(Kind k, uint64_t t) : remote_timestamp_(t), kind_(k) {}
  uint64_t remote_timestamp_;
  Kind kind_;
};

using VoidCallback = std::function<void(ZarvyResult<void>)>;

// The bytes of the first answer the user has not read yet. Thread-safe.
class FirstAnswerSlot {
 public:
  // Replaces what was there; an empty answer stores nothing.
  void store(Bytes answer);
  // Copies min(buf, left) bytes from the front and keeps the rest; 0 once all is read.
  size_t read(MutByteSpan buf);

 private:
  mutable std::shared_mutex mutex_;
  Bytes bytes_;
  size_t pos_ = 0;
};

class StreamContainer : public std::enable_shared_from_this<StreamContainer> {
  struct Private {};

 public:
  static std::shared_ptr<StreamContainer> create(std::weak_ptr<StreamStack> stack, TunnelGuard tunnel, uint16_t vport,
                                                 IncreaseId local_id, TempSeq sequence);
  StreamContainer(Private, std::weak_ptr<StreamStack> stack, TunnelGuard tunnel, uint16_t vport, IncreaseId local_id, TempSeq sequence);
  ~StreamContainer();

  // "StreamContainer {sequence:TempSeq(n), local:<id>, remote:<id>, port:p, id:i }"
  const std::string& to_string() const { return display_; }
  IncreaseId local_id() const { return local_id_; }
  TempSeq sequence() const { return sequence_; }
  uint16_t vport() const { return vport_; }
  const DeviceId& remote() const { return remote_; }
  // Null once the stack is gone.
  std::shared_ptr<StreamStack> stack() const { return stack_.lock(); }

  // Opens the stream: chooses a way, starts it, waits `stream.connect_timeout` for Establish.
  // `done` gets Ok only when the stream is Establish.
  void connect(Bytes question, const BuildTunnelParams& params, VoidCallback done);
  // The stream answers the remote's SYN (`remote_id` is the remote's session id); a stream not
  // confirmed within `stream.connect_timeout` is closed and leaves the manager.
  void accept(IncreaseId remote_id);
  // Accepting side: sends `answer` (at most 25600 bytes) and finishes the handshake.
  void confirm(Bytes answer, VoidCallback done);
  // A finished handshake: makes the carrier and moves Connecting to Establish.
  void establish_with(StreamProviderSelector selector, VoidCallback done);
  // `done` once the stream has left Connecting: Ok for Establish, else ErrorState
  // "stream not established".
  void wait_establish(VoidCallback done);
  // Connecting to Closed with `error`; ErrorState "stream not connecting" otherwise.
  ZarvyResult<void> cancel_connecting_with(const ZarvyError& error);
  // A carrier's fatal error: Establish to Closed; the stream leaves the manager in any case.
  void break_with_error(const ZarvyError& error, bool keep_reserved, bool mark_tunnel_dead);
  // The carrier finished closing.
  void on_shutdown(bool keep_reserved);
  ZarvyResult<void> shutdown(ShutdownHow how);
  // Copies what is left of the first answer into `buf`; 0 once it is all read.
  size_t read_first_answer(MutByteSpan buf);

  // The error that broke an established stream, once Closed by it: a read after a break must
  // not look like the remote's orderly end.
  std::optional<ZarvyError> break_error() const;
  // Null once Closed.
  std::shared_ptr<TunnelContainer> tunnel() const;
  StreamState state() const;
  bool is_connecting() const;
  std::shared_ptr<AcceptStreamBuilder> acceptor() const;
  // The carrier while Establish or Closing.
  std::shared_ptr<StreamProvider> provider() const;

  // The handshake packages; absent unless Connecting.
  std::optional<protocol::SessionData> syn_session_data() const;
  std::optional<protocol::SessionData> syn_ack_session_data(Bytes answer) const;
  std::optional<protocol::TcpSynConnection> syn_tcp_stream() const;
  std::optional<protocol::TcpAckConnection> ack_tcp_stream(Bytes answer) const;

  // Packages the stream manager routes here.
  ZarvyResult<OnPackageResult> on_session_data(const protocol::SessionData& package);
  // A reverse-connect request over a tunnel.
  ZarvyResult<OnPackageResult> on_tcp_syn_connection(const protocol::TcpSynConnection& package);
  ZarvyResult<OnPackageResult> on_tcp_syn_connection(const protocol::TcpSynConnection& package,
                                                     AcceptInterfacePtr interface);
  // A refused TcpAckConnection is also answered on `interface` with TcpAckAck result 1.
  ZarvyResult<OnPackageResult> on_tcp_ack_connection(const protocol::TcpAckConnection& package,
                                                     AcceptInterfacePtr interface);

 private:
  struct Connector {
    uint64_t start_time = 0;
    Bytes question;
    connector::State state;
  };
  struct Accepting {
    std::shared_ptr<AcceptStreamBuilder> builder;
    IncreaseId remote_id;
  };
  struct InitialS {
    TunnelGuard tunnel;
  };
  struct ConnectingS {
    std::vector<std::function<void()>> waiters;
    TunnelGuard tunnel;
    std::variant<Connector, Accepting> form;
  };
  struct EstablishS {
    std::shared_ptr<StreamProvider> carrier;
    uint64_t establish_time = 0;
    uint64_t remote_timestamp = 0;
    TunnelGuard tunnel;
  };
  struct ClosingS {
    std::shared_ptr<StreamProvider> carrier;
    TunnelGuard tunnel;
  };
  struct ClosedS {
    std::optional<ZarvyError> broken;  // set when a carrier's fatal error closed the stream
  };
  using StateImpl = std::variant<InitialS, ConnectingS, EstablishS, ClosingS, ClosedS>;

  uint64_t now_zarvy() const;
  void on_connector_chosen(ZarvyResult<StreamConnectorSelector> choice, VoidCallback done);
  void wait_with_timeout(VoidCallback done);
  void refuse_tcp_ack(AcceptInterfacePtr interface);

  mutable std::shared_mutex mutex_;
  StateImpl state_;
  FirstAnswerSlot first_answer_;
  const std::weak_ptr<StreamStack> stack_;
  const vesk_base::Clock& clock_;  // the stack's, also once it is gone
  const IncreaseId local_id_;
  const TempSeq sequence_;
  const uint16_t vport_;
  const DeviceId remote_;
  std::string display_;
  std::mutex alarm_mutex_;
  std::vector<std::unique_ptr<vesk_base::Alarm>> alarms_;
};

}  // namespace vesk_wuq
