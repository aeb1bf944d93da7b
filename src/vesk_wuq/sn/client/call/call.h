// The asking side of super-node calls: a device that cannot reach a peer directly asks the
// peer's super nodes to pass its first box on. `CallManager::call` builds one `CallSession` per
// super node of the peer; each session holds the box for its super node (an Exchange in front
// while the key is new, then the SnCall) and its call tunnels (one UDP call, and TCP calls where
// the stack can make them), which race for the super node's answer. The sessions of one call
// come back from `CallSessions::next` one by one, in the order they finish.
//
//   VESK_TRY(auto call, manager->call(std::nullopt, remote_sns, remote_id, payload_of));
//   call->next([](ZarvyResult<std::optional<std::shared_ptr<CallSession>>> s) {
//     if (s && *s) use((**s).result());        // the callee's device or the super node's error
//   });
//   manager->on_time_escape(zarvy_now);         // every tick of the super-node client's timer
//
// Everything is driven by events: the timer tick, answers from the receive threads, and the
// tunnels' ends. Each object has its own lock, held for its own state only; callbacks, sends and
// the super-node cache are reached with no lock held.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "vesk_wuq/config/config.h"
#include "vesk_wuq/finder/device_cache.h"
#include "vesk_wuq/history/keystore.h"
#include "vesk_wuq/protocol/package.h"
#include "vesk_wuq/protocol/package_box.h"
#include "vesk_wuq/protocol/udp_types.h"
#include "vesk_wuq/sn/client/cache.h"

namespace vesk_wuq {

class CallSession;
class CallTunnel;
using UdpWriter = std::shared_ptr<udp::UdpPacketWriter>;
using UdpSendPairs = std::vector<std::pair<UdpWriter, vesk_base::Endpoint>>;

// What the super-node client needs of its stack.
class SnCallStack {
 public:
  virtual ~SnCallStack() = default;
  // Once closed, a stack starts no call.
  virtual bool closed() const { return false; }
  virtual const DeviceId& local_id() const = 0;
  virtual const Keystore& keystore() const = 0;
  virtual DeviceCache& device_cache() const = 0;
  virtual SnCache& sn_cache() const = 0;
  virtual const SnCallConfig& call_config() const = 0;
  // The device the SnCall carries as the caller's (the ping client's signed copy when there is
  // one, else the stack's published device).
  virtual Device call_peer_info() const = 0;
  // The ids of the active proxies, empty when there are none.
  virtual std::vector<DeviceId> active_proxies() const = 0;
  virtual std::vector<UdpWriter> udp_interfaces() const = 0;
  // Encodes the box once and sends it over every pair (all of one IP version each).
  virtual void send_box_mult(const protocol::PackageBox& box, const UdpSendPairs& pairs) const = 0;
  // The local endpoints of the TCP listeners, in order.
  virtual std::vector<vesk_base::Endpoint> tcp_listener_locals() const { return {}; }
  // A TCP call to `remote` for `owner`, or none where the stack cannot make TCP calls.
  virtual std::shared_ptr<CallTunnel> tcp_call(std::weak_ptr<CallSession> /*owner*/,
                                               const vesk_base::Endpoint& /*remote*/, Duration /*timeout*/) const {
    return nullptr;
  }
  // Zarvy time, microseconds: the wall time of the stack's clock (the key store's).
  virtual uint64_t zarvy_now() const;
  // The endpoints the stack publishes now: the bound ones and the outer ones learnt, in order.
  virtual std::vector<vesk_base::Endpoint> published_endpoints() const { return {}; }
  // Records `outer` as the outer endpoint of the interface bound to `local`; whether that
  // changed anything.
  virtual bool update_outer(const vesk_base::Endpoint& /*local*/, const vesk_base::Endpoint& /*outer*/) {
    return false;
  }
  // A call a super node forwarded to this device, handed on to whoever answers callers; a stack
  // without that side refuses it.
  virtual ZarvyResult<void> on_called(const protocol::SnCalled& /*called*/) {
    return ZarvyError(ZarvyErrorCode::NotSupport, "no called handler");
  }
};

// How one call tunnel ended: the callee's device or the error the super node answered, with the
// pair the answer came through; or, without a pair, the tunnel's own failure.
struct CallOutcome {
  ZarvyResult<Device> result;
  std::optional<EndpointPair> pair;
};

// One way of carrying a session's call to its super node.
class CallTunnel {
 public:
  virtual ~CallTunnel() = default;
  virtual std::string to_string() const = 0;
  // Starts the tunnel once; `done` runs once, with no lock held, when it ends.
  virtual void start(std::function<void(CallOutcome)> done) = 0;
  virtual void cancel() = 0;
  virtual void on_time_escape(uint64_t /*now*/) {}
  // A replacement that runs under the session's new key, limited to `remaining`; none by default.
  virtual std::shared_ptr<CallTunnel> reset(Duration /*remaining*/) { return nullptr; }
  virtual void on_udp_call_resp(const protocol::SnCallResp& /*resp*/, const UdpWriter& /*interface*/,
                                const vesk_base::Endpoint& /*from*/) {}
};

// The (interface, remote) pairs of one send: every remote of the first interface, then every
// remote of the second..., keeping only the pairs of one IP version.
UdpSendPairs call_send_pairs(const std::vector<UdpWriter>& locals, const std::vector<vesk_base::Endpoint>& remotes);

// The result an SnCallResp carries: its callee device, or the answer's result code with "sn
// response error" (an unknown code reads as Unknown).
ZarvyResult<Device> call_resp_result(const protocol::SnCallResp& resp);

// The SnCall inside a session box: its first package, or the second after an Exchange.
const protocol::SnCall* box_sn_call(const protocol::PackageBox& box);

class CallSession : public std::enable_shared_from_this<CallSession> {
  struct Private {};

 public:
  enum class State : uint8_t { Init, Calling, CallingWithExchange, Responsed, Error };

  // Builds the box for `sn` under the key the store holds for it (a new one with a signed
  // Exchange in front). NotFound "sn device not cached" when its device is not cached; the key
  // store's or the signer's error.
  static ZarvyResult<std::shared_ptr<CallSession>> create(std::shared_ptr<SnCallStack> stack, const DeviceId& sn,
                                                           const protocol::SnCall& call);
  CallSession(Private, std::weak_ptr<SnCallStack> stack, DeviceId sn, SnCallConfig config,
              std::shared_ptr<const protocol::PackageBox> box);

  // "CallSession{local:<id>, sn:<id>}"
  std::string to_string() const;
  const DeviceId& sn() const { return sn_; }
  const SnCallConfig& config() const { return config_; }
  std::shared_ptr<SnCallStack> stack() const { return stack_.lock(); }
  // The box as it is now: a re-key replaces it, and every send reads it anew.
  std::shared_ptr<const protocol::PackageBox> packages() const;
  State state() const;
  // For a finished session: the callee's device or the error it ended with.
  std::optional<ZarvyResult<Device>> result() const;

  // Only before the session starts.
  void add_tunnel(std::shared_ptr<CallTunnel> tunnel);
  // Starts calling (once); `done` runs once when the session ends.
  void start(std::function<void()> done);
  void on_time_escape(uint64_t now);
  void on_udp_call_resp(const protocol::SnCallResp& resp, const UdpWriter& interface, const vesk_base::Endpoint& from);

 private:
  void sync_tunnel(const std::shared_ptr<CallTunnel>& tunnel, CallOutcome outcome);
  void rekey(protocol::SnCall call);
  void start_tunnel(const std::shared_ptr<CallTunnel>& tunnel);
  void finish(std::unique_lock<std::shared_mutex>& lock);

  const std::weak_ptr<SnCallStack> stack_;
  const DeviceId sn_;
  const SnCallConfig config_;
  mutable std::shared_mutex mutex_;
  State state_ = State::Init;
  std::function<void()> done_;
  uint64_t start_time_ = 0;
  std::shared_ptr<const protocol::PackageBox> box_;
  std::vector<std::shared_ptr<CallTunnel>> tunnels_;
  std::optional<ZarvyResult<Device>> result_;
};

class CallSessions : public std::enable_shared_from_this<CallSessions> {
  struct Private {};

 public:
  using Next = std::function<void(ZarvyResult<std::optional<std::shared_ptr<CallSession>>>)>;

  CallSessions(Private, std::vector<std::shared_ptr<CallSession>> sessions, TempSeq seq, DeviceId remote);
  static std::shared_ptr<CallSessions> create(std::vector<std::shared_ptr<CallSession>> sessions, TempSeq seq,
                                              DeviceId remote);

  // The next finished session, none once every one was handed out. The first call starts every
  // session. One caller waits at a time: a second fails ErrorState.
  void next(Next done);
  const std::vector<std::shared_ptr<CallSession>>& sessions() const { return sessions_; }
  TempSeq seq() const { return seq_; }
  const DeviceId& remote() const { return remote_; }

 private:
  void sync_session(const std::shared_ptr<CallSession>& session);
  // Under the lock: the answer for a waiting or calling `next`, if one is due.
  std::optional<std::optional<std::shared_ptr<CallSession>>> take_ready();

  enum class State : uint8_t { Init, Running, Finished };
  const std::vector<std::shared_ptr<CallSession>> sessions_;
  const TempSeq seq_;
  const DeviceId remote_;
  std::mutex mutex_;
  State state_ = State::Init;
  Next waiter_;
  std::vector<std::shared_ptr<CallSession>> ready_;
  size_t finished_ = 0;
};

class CallManager : public std::enable_shared_from_this<CallManager> {
  struct Private {};

 public:
  // Produces the payload (the caller's first box for the callee) of one SnCall.
  using PayloadProducer = std::function<ZarvyResult<Bytes>(const protocol::SnCall&)>;

  static std::shared_ptr<CallManager> create(std::weak_ptr<SnCallStack> stack);
  static std::shared_ptr<CallManager> create(std::weak_ptr<SnCallStack> stack, uint32_t seed);
  CallManager(Private, std::weak_ptr<SnCallStack> stack, std::unique_ptr<TempSeqGenerator> gen);

  // "CallManager{local:<id>}"
  std::string to_string() const;
  // One session per super node of `sn_list`, in its order; nothing is sent until the first
  // `next`. NotFound "sn device not cached" when a super node's device is not cached;
  // ErrorState "stack released" when the stack is gone, "stack closed" when it is closed.
  ZarvyResult<std::shared_ptr<CallSessions>> call(const std::optional<std::vector<vesk_base::Endpoint>>& reverse_endpoints,
                                                  const std::vector<DeviceId>& sn_list, const DeviceId& remote,
                                                  const PayloadProducer& payload);
  void on_time_escape(uint64_t now);
  // An answer for a call in progress; any other is dropped.
  void on_udp_call_resp(const protocol::SnCallResp& resp, const UdpWriter& interface, const vesk_base::Endpoint& from);
  size_t calls_in_progress() const;

 private:
  void add_tunnels(SnCallStack& stack, const std::shared_ptr<CallSession>& session, const Device& sn_device);

  const std::weak_ptr<SnCallStack> stack_;
  const std::unique_ptr<TempSeqGenerator> gen_;
  mutable std::shared_mutex mutex_;
  std::map<TempSeq, std::weak_ptr<CallSessions>> calls_;
};

}  // namespace vesk_wuq
