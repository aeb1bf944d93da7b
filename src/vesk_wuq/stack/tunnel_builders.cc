/*
 * Gives the tunnel builders their view of a stack and doubles as the factory that makes and starts
 * them. Connecting builders go through a DefaultConnectTunnelBuilders, while accepting ones are
 * made here. Both sides get weak pointers to this object, which itself holds the stack weakly, so
 * no ownership cycle forms. Queries are forwarded to the stack at the moment of the call and
 * nothing is cached. Accept builds are posted to a runtime executor, so they do not run inside the
 * caller.
 */
#include "vesk_wuq/stack/tunnel_builders.h"

#include <boost/asio/post.hpp>

#include "vesk_runtime/runtime.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/tunnel/builder/accept_tunnel.h"

namespace vesk_wuq {

namespace {
// The call client's sessions as the builders take them.
class CallRun final : public SnCallRun {
 public:
  explicit CallRun(std::shared_ptr<CallSessions> sessions) : sessions_(std::move(sessions)) {}
  // An error of the call passes through unchanged, and an empty optional stays empty. A session
  // without a result yet is reported as Failed inside the Session, not as an error of the run, so
  // the receiver still learns which super node it came from.
  void next(Next done) override {
    sessions_->next([done = std::move(done)](ZarvyResult<std::optional<std::shared_ptr<CallSession>>> got) {
      if (!got) return done(got.error());
      if (!*got) return done(std::optional<Session>());
      const auto& s = **got;
      auto r = s->result();
      done(std::optional<Session>(
          Session{s->sn(), r ? *r : ZarvyResult<Device>(ZarvyError(ZarvyErrorCode::Failed, "session not finished"))}));
    });
  }

 private:
  std::shared_ptr<CallSessions> sessions_;
};
}  // namespace

std::shared_ptr<StackTunnelBuilders> StackTunnelBuilders::create(std::weak_ptr<Stack> stack,
                                                                 std::shared_ptr<ProxyAttemptFactory> proxies) {
  // The object must be owned by a shared_ptr before its two helpers can be made, since both take a
  // weak pointer to it. That is why they are filled in here and not in the constructor.
  auto b = std::make_shared<StackTunnelBuilders>(Private{}, std::move(stack), std::move(proxies));
  if (!b->proxies_) b->proxies_ = std::make_shared<ProxyBuilderAttempts>(std::weak_ptr<ProxyBuilderStack>(b));
  b->connect_ = std::make_shared<DefaultConnectTunnelBuilders>(
      std::weak_ptr<TunnelBuilderStack>(b),
      [](std::function<void()> f) { boost::asio::post(vesk_runtime::next_executor(), std::move(f)); });
  return b;
}

StackTunnelBuilders::StackTunnelBuilders(Private, std::weak_ptr<Stack> stack,
                                         std::shared_ptr<ProxyAttemptFactory> proxies)
    : stack_(std::move(stack)), proxies_(std::move(proxies)) {}

// Precondition: the caller holds the stack. The shared pointer taken here is gone on return, so
// the reference is valid only as long as the caller's own hold.
Stack& StackTunnelBuilders::stack() const { return *stack_.lock(); }

Device StackTunnelBuilders::announce_device() const { return stack().call_peer_info(); }
const Keystore& StackTunnelBuilders::keystore() const { return stack().keystore(); }
DeviceCache& StackTunnelBuilders::device_cache() const { return stack().device_cache(); }
vesk_base::AlarmFactory& StackTunnelBuilders::alarms() const { return stack().alarms(); }

std::vector<Endpoint> StackTunnelBuilders::udp_locals() const {
  std::vector<Endpoint> locals;
  for (const auto& i : stack().interfaces()) locals.push_back(i->local());
  return locals;
}

std::vector<ProxyUdpInterface> StackTunnelBuilders::proxy_udp_interfaces() const {
  std::vector<ProxyUdpInterface> list;
  for (const auto& i : stack().interfaces()) list.push_back(ProxyUdpInterface{i, i->outer()});
  return list;
}

std::vector<DeviceId> StackTunnelBuilders::known_sn() const { return stack().sn_cache().known_list(); }
std::vector<DeviceId> StackTunnelBuilders::active_proxies() const { return stack().proxy_manager()->active_proxies(); }
std::vector<DeviceId> StackTunnelBuilders::passive_proxies() const {
  return stack().proxy_manager()->passive_proxies();
}

ZarvyResult<std::shared_ptr<SnCallRun>> StackTunnelBuilders::call_sn(const DeviceId& remote,
                                                                     const std::vector<DeviceId>& sn_list,
                                                                     PayloadProducer payload) {
  // nullopt stands where StackTcpReverse passes its listeners' endpoints: this call asks for no
  // connection back.
  VESK_TRY(auto sessions, stack().sn_client()->call()->call(std::nullopt, sn_list, remote, payload));
  return std::shared_ptr<SnCallRun>(std::make_shared<CallRun>(std::move(sessions)));
}

std::shared_ptr<TunnelBuilder> StackTunnelBuilders::create(const std::shared_ptr<TunnelContainer>& container,
                                                           const BuildTunnelParams& params) {
  return connect_->create(container, params);
}

void StackTunnelBuilders::build(std::shared_ptr<TunnelBuilder> builder) { connect_->build(std::move(builder)); }

std::shared_ptr<TunnelBuilder> StackTunnelBuilders::create_accept(const std::shared_ptr<TunnelContainer>& container,
                                                                  TempSeq caller_seq) {
  // Only makes the builder; nothing runs until it is handed to build_accept.
  return AcceptTunnelBuilder::create(weak_from_this(), container, caller_seq);
}

void StackTunnelBuilders::build_accept(std::shared_ptr<TunnelBuilder> builder, protocol::PackageBox caller_box,
                                       std::vector<DeviceId> active_pn_list) {
  // A builder of another type is dropped silently, without a log or an error.
  auto b = std::dynamic_pointer_cast<AcceptTunnelBuilder>(builder);
  if (!b) return;
  // The closure owns the builder, the box and the proxy list, so they outlive this call.
  boost::asio::post(vesk_runtime::next_executor(),
                    [b, box = std::move(caller_box), pns = std::move(active_pn_list)] { b->build(box, pns); });
}

}  // namespace vesk_wuq
