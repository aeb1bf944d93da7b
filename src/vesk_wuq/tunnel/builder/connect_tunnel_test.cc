// The connect tunnel builder: its super-node waits on a manual clock over a stack of the test's
// own (calls answered when the test says), the order in which an answer's proxies are asked, the
// first box and the call payload it makes, and the choice of super nodes.
#include "vesk_wuq/tunnel/builder/connect_tunnel.h"

#include <gtest/gtest.h>

#include "vesk_base/base/time.h"
#include "vesk_base/testing/manual_clock.h"
#include "vesk_wuq/protocol/common/exchange.h"
#include "vesk_wuq/protocol/common/sn.h"
#include "vesk_wuq/protocol/v0/sn.h"
#include "vesk_wuq/testing/log_capture.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq {
namespace {

using std::chrono::milliseconds;
using vesk_wuq::testing::LogCapture;
using vesk_wuq::testing::secp_device;
using vesk_wuq::testing::TestDevice;

// A call the test answers: each `next` waits until the test hands it a session or the end.
class HeldCall final : public SnCallRun {
 public:
  void next(Next done) override { waiting = std::move(done); }
  void answer(ZarvyResult<std::optional<Session>> s) {
    auto w = std::move(waiting);
    waiting = nullptr;
    ASSERT_TRUE(w) << "the builder waits for a session";
    w(std::move(s));
  }
  Next waiting;
};

// A stack on a manual clock with no interfaces: only the super-node calls do anything.
class ClockStack final : public TunnelBuilderStack {
 public:
  ClockStack()
      : local(secp_device(61)),
        keys(local.key, local.device, local.signer, KeystoreConfig{}),
        cache(DeviceCacheConfig{}, clock) {}
  Device announce_device() const override { return local.device; }
  const Keystore& keystore() const override { return keys; }
  DeviceCache& device_cache() const override { return cache; }
  vesk_base::AlarmFactory& alarms() const override { return clock; }
  std::vector<Endpoint> udp_locals() const override { return {}; }
  std::vector<DeviceId> known_sn() const override { return known; }
  std::vector<DeviceId> active_proxies() const override { return active; }
  std::vector<DeviceId> passive_proxies() const override { return {}; }
  ZarvyResult<std::shared_ptr<SnCallRun>> call_sn(const DeviceId&, const std::vector<DeviceId>& sn_list,
                                                  PayloadProducer) override {
    calls.push_back(Call{clock.now() - start, sn_list, std::make_shared<HeldCall>()});
    if (refuse) return ZarvyError(ZarvyErrorCode::NotFound, "sn device not cached");
    return std::shared_ptr<SnCallRun>(calls.back().run);
  }
  ProxyAttemptFactory* proxy_attempts() const override { return proxies; }

  struct Call {
    vesk_base::SteadyTime::duration at;
    std::vector<DeviceId> list;
    std::shared_ptr<HeldCall> run;
  };
  mutable vesk_base::testing::ManualClock clock;
  vesk_base::SteadyTime start = clock.now();
  TestDevice local;
  Keystore keys;
  mutable DeviceCache cache;
  std::vector<DeviceId> known;
  std::vector<DeviceId> active;
  ProxyAttemptFactory* proxies = nullptr;
  bool refuse = false;
  std::vector<Call> calls;
};

// How long the builder waits for the nearest super node, and when it calls the retry list: the
// nearest call's fate at a time, then the retry call's time (none: no retry by 10 s).
TEST(ConnectTunnelBuilderTest, NearestSuperNodeWaitsThenRetryList) {
  TestDevice remote = secp_device(62);
  TestDevice sn1 = secp_device(63), sn2 = secp_device(64);
  using Session = SnCallRun::Session;
  enum class Fate { Silent, AnswersAt500, FailsAt500, Refused, BuilderClosedAt500 };
  struct Case {
    const char* name;
    Fate fate;
    std::optional<milliseconds> retry_at;
    const char* log;
  } cases[] = {
      {"silent nearest", Fate::Silent, milliseconds(2000), " call nearest sn timeout "},
      {"answered early, still connecting", Fate::AnswersAt500, milliseconds(2000), " call nearest sn finished, sn="},
      {"every session failed", Fate::FailsAt500, milliseconds(500), " call nearest sn failed, sn="},
      {"not cached", Fate::Refused, milliseconds(0), " call nearest sn failed, sn="},
      {"builder left connecting", Fate::BuilderClosedAt500, std::nullopt, " call nearest sn canceled, sn="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs(vesk_base::log::Level::Debug);
    auto stack = std::make_shared<ClockStack>();
    stack->known = {sn1.id, sn2.id};
    stack->refuse = c.fate == Fate::Refused;
    TunnelContainerConfig cfg;
    cfg.connect_timeout = std::chrono::seconds(30);
    // No stack behind the container: the test drives its state itself.
    auto container = TunnelContainer::create(std::weak_ptr<ContainerStack>(), remote.device.desc, cfg);
    BuildTunnelParams params{remote.device.desc, std::nullopt, std::nullopt};
    auto builder = ConnectTunnelBuilder::create(stack, container, params);
    builder->build();
    // The nearest of the two to the remote goes first, alone.
    ASSERT_GE(stack->calls.size(), 1u);
    const DeviceId nearest = *nearest_sn(params, std::nullopt, stack->known);
    EXPECT_EQ(stack->calls[0].list, std::vector<DeviceId>{nearest});
    const DeviceId other = nearest == sn1.id ? sn2.id : sn1.id;
    auto& first = *stack->calls[0].run;

    stack->clock.advance(milliseconds(500));
    if (c.fate == Fate::AnswersAt500) {
      first.answer(std::optional<Session>(Session{nearest, remote.device}));
      first.answer(std::optional<Session>());
    } else if (c.fate == Fate::FailsAt500) {
      first.answer(std::optional<Session>(Session{nearest, ZarvyError(ZarvyErrorCode::Timeout, "timeout")}));
      first.answer(std::optional<Session>());
    } else if (c.fate == Fate::BuilderClosedAt500) {
      container->reset();
    }
    for (int step = 0; step < 95 && stack->calls.size() < 2; ++step) stack->clock.advance(milliseconds(100));
    if (!c.retry_at) {
      EXPECT_EQ(stack->calls.size(), 1u) << "no retry once the builder has left connecting";
      EXPECT_EQ(builder->state(), TunnelBuilderState::Closed);
    } else {
      ASSERT_EQ(stack->calls.size(), 2u);
      // Within one step of the manual clock: the builder's own deadline fires inside it.
      EXPECT_LE(stack->calls[1].at, *c.retry_at + milliseconds(100));
      EXPECT_GE(stack->calls[1].at, *c.retry_at);
      EXPECT_EQ(stack->calls[1].list, std::vector<DeviceId>{other}) << "the retry list leaves the tried one out";
    }
    EXPECT_EQ(logs.count(c.log), 1u) << c.log;
    EXPECT_EQ(logs.count(" call nearest sn, sn="), 1u);
    // The container's connect watch would end it, and the call client every call; here the
    // test does, so the builder goes.
    container->reset();
    for (auto& call : stack->calls) call.run->waiting = nullptr;
  }
}

// Proxy attempts that record what they are asked and answer when the test says.
struct HeldProxies final : ProxyAttemptFactory {
  struct Attempt final : ProxyAttempt {
    HeldProxies* owner;
    explicit Attempt(HeldProxies* o) : owner(o) {}
    void syn_proxy(ProxyType kind, const DeviceId& proxy, std::function<void(ZarvyResult<void>)> done) override {
      EXPECT_EQ(kind.proxy(), proxy);
      owner->asked.push_back(kind);
      owner->pending.push_back(std::move(done));
    }
    ZarvyResult<OnPackageResult> on_package(const protocol::AckProxy&, const DeviceId& proxy) override {
      owner->acks.push_back(proxy);
      return OnPackageResult::Handled;
    }
  };
  std::shared_ptr<ProxyAttempt> create(const std::shared_ptr<TunnelContainer>&, uint64_t remote_timestamp,
                                       std::shared_ptr<const protocol::PackageBox> first_box) override {
    timestamps.push_back(remote_timestamp);
    boxes.push_back(std::move(first_box));
    return std::make_shared<Attempt>(this);
  }
  // Answers the oldest ask.
  void finish() {
    ASSERT_FALSE(pending.empty());
    auto done = std::move(pending.front());
    pending.erase(pending.begin());
    done(ZarvyError(ZarvyErrorCode::Timeout, "proxy silent"));
  }
  std::vector<uint64_t> timestamps;
  std::vector<std::shared_ptr<const protocol::PackageBox>> boxes;
  std::vector<ProxyType> asked;
  std::vector<std::function<void(ZarvyResult<void>)>> pending;
  std::vector<DeviceId> acks;
};

// A super node's answer makes the one proxy attempt of the build, with the answer's timestamp and
// the builder's first box: the stack's active proxies are asked first, then the answer's passive
// ones, each only once the former answered, and the next answer is taken only after them all. A
// second answer asks through the same attempt; once the builder has left connecting the
// proxies' answers find no attempt.
TEST(ConnectTunnelBuilderTest, AnswersAskActiveThenPassiveProxiesInTurn) {
  LogCapture logs(vesk_base::log::Level::Debug);
  using Session = SnCallRun::Session;
  TestDevice remote = secp_device(75), sn = secp_device(76);
  const DeviceId act1 = secp_device(77).id, act2 = secp_device(78).id, pas = secp_device(79).id;
  HeldProxies proxies;
  auto stack = std::make_shared<ClockStack>();
  stack->known = {sn.id};
  stack->active = {act1, act2};
  stack->proxies = &proxies;
  TunnelContainerConfig cfg;
  cfg.connect_timeout = std::chrono::seconds(30);
  auto container = TunnelContainer::create(std::weak_ptr<ContainerStack>(), remote.device.desc, cfg);
  auto builder = ConnectTunnelBuilder::create(stack, container, BuildTunnelParams{remote.device.desc, {}, {}});
  builder->build();
  ASSERT_EQ(stack->calls.size(), 1u);
  auto& call = *stack->calls[0].run;
  EXPECT_TRUE(proxies.timestamps.empty()) << "no proxy before an answer";

  Device answered = remote.device;
  answered.mut_connect_info()->passive_pn_list = {pas};
  answered.body->update_time = 123456789;
  stack->clock.advance(milliseconds(300));
  call.answer(std::optional<Session>(Session{sn.id, answered}));
  ASSERT_EQ(proxies.timestamps.size(), 1u);
  EXPECT_EQ(proxies.timestamps[0], device_timestamp(answered));
  ASSERT_TRUE(proxies.boxes[0]);
  EXPECT_EQ(proxies.boxes[0]->packages.back().as<protocol::SynTunnel>().sequence, builder->sequence());

  const std::vector<ProxyType> in_order = {ProxyType::active(act1), ProxyType::active(act2), ProxyType::passive(pas)};
  for (size_t i = 0; i < in_order.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(proxies.asked.size(), i + 1) << "one proxy at a time";
    EXPECT_EQ(proxies.asked[i], in_order[i]);
    EXPECT_FALSE(call.waiting) << "the next answer waits for the proxies";
    proxies.finish();
  }
  EXPECT_TRUE(call.waiting) << "all proxies asked: the next answer is taken";

  // A second super node's answer: the same attempt, the same proxies asked again.
  call.answer(std::optional<Session>(Session{sn.id, answered}));
  EXPECT_EQ(proxies.timestamps.size(), 1u) << "no second attempt";
  ASSERT_EQ(proxies.asked.size(), 4u);
  EXPECT_EQ(proxies.asked[3], in_order[0]);
  while (!proxies.pending.empty()) proxies.finish();
  EXPECT_EQ(logs.count(" create proxy builder"), 1u);

  // A proxy's answer reaches the attempt while connecting, and nothing once the builder left it.
  protocol::AckProxy ack{builder->sequence(), remote.id, std::nullopt, std::nullopt};
  ASSERT_TRUE(builder->on_package(ack, pas).has_value());
  EXPECT_EQ(proxies.acks, std::vector<DeviceId>{pas});
  container->reset();
  EXPECT_EQ(builder->state(), TunnelBuilderState::Closed);
  auto late = builder->on_package(ack, pas);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().msg(), "proxy builder not exists");
  EXPECT_EQ(proxies.acks.size(), 1u);
  call.waiting = nullptr;
}

// A stack without proxy attempts skips the proxies and still takes the next answer.
TEST(ConnectTunnelBuilderTest, StackWithoutProxyAttemptsSkipsTheProxies) {
  LogCapture logs(vesk_base::log::Level::Debug);
  using Session = SnCallRun::Session;
  TestDevice remote = secp_device(80), sn = secp_device(81);
  auto stack = std::make_shared<ClockStack>();
  stack->known = {sn.id};
  stack->active = {secp_device(82).id};
  auto container = TunnelContainer::create(std::weak_ptr<ContainerStack>(), remote.device.desc, TunnelContainerConfig{});
  auto builder = ConnectTunnelBuilder::create(stack, container, BuildTunnelParams{remote.device.desc, {}, {}});
  builder->build();
  ASSERT_EQ(stack->calls.size(), 1u);
  auto& call = *stack->calls[0].run;
  call.answer(std::optional<Session>(Session{sn.id, remote.device}));
  EXPECT_TRUE(call.waiting);
  EXPECT_EQ(logs.count(" no proxy builder in this stack, proxies skipped"), 1u);
  container->reset();
  call.waiting = nullptr;
}

TEST(ConnectTunnelBuilderTest, NoSuperNodeAndUnknownRemoteEndsTheBuild) {
  LogCapture logs(vesk_base::log::Level::Debug);
  auto stack = std::make_shared<ClockStack>();
  TestDevice remote = secp_device(65);
  auto container = TunnelContainer::create(std::weak_ptr<ContainerStack>(), remote.device.desc, TunnelContainerConfig{});
  auto builder = ConnectTunnelBuilder::create(stack, container, BuildTunnelParams{remote.device.desc, {}, {}});
  builder->build();
  EXPECT_TRUE(stack->calls.empty());
  EXPECT_EQ(logs.count(" no sn and unkown remote"), 1u);
  EXPECT_EQ(builder->state(), TunnelBuilderState::Connecting) << "the container's own time-out ends it";
  container->reset();
  EXPECT_EQ(builder->state(), TunnelBuilderState::Closed);
  bool failed = false;
  builder->wait_establish([&](ZarvyResult<void> r) { failed = !r && r.error().msg() == "builder failed"; });
  EXPECT_TRUE(failed);
}

// The first box of a new key opens with a signed Exchange under the builder's sequence; the box
// crosses a call whose sequence, target and send time differ from the Exchange's, and the callee
// decoding it against the forwarded call's values still finds the Exchange signed.
TEST(ConnectTunnelBuilderTest, FirstBoxCrossesACallWithOtherValuesAndStaysSigned) {
  auto stack = std::make_shared<ClockStack>();
  TestDevice remote = secp_device(66);
  auto container = TunnelContainer::create(std::weak_ptr<ContainerStack>(), remote.device.desc, TunnelContainerConfig{});
  auto builder = ConnectTunnelBuilder::create(stack, container, BuildTunnelParams{remote.device.desc, {}, {}});
  auto box = builder->first_box(stack->local.device, 1111);
  ASSERT_TRUE(box) << box.error().to_string();
  ASSERT_EQ((*box)->packages.size(), 2u);
  const auto* ex = (*box)->packages[0].get_if<protocol::Exchange>();
  const auto* syn = (*box)->packages[1].get_if<protocol::SynTunnel>();
  ASSERT_TRUE(ex && syn);
  EXPECT_EQ(ex->sequence, builder->sequence());
  EXPECT_EQ(syn->sequence, builder->sequence());
  EXPECT_EQ(syn->send_time, 1111u);
  EXPECT_EQ(syn->to_device_id, remote.id);

  TestDevice sn = secp_device(67);
  protocol::SnCall call{0,  0, TempSeq(builder->sequence().value + 1000), sn.id, remote.id, stack->local.id,
                       {}, {}, stack->local.device, 99999, {}, false};
  auto payload = encode_call_payload(**box, call, protocol::unix_minute(vesk_base::real_clock()));
  ASSERT_TRUE(payload) << payload.error().to_string();

  // What the super node forwards: the call's values copied exactly.
  protocol::SnCalled called{call.seq,  sn.id, remote.id, {}, {}, stack->local.device, call.seq, call.send_time,
                            *payload};
  Keystore remote_keys(remote.key, remote.device, remote.signer, KeystoreConfig{});
  protocol::MergeDecode ctx = called.payload_context();
  Bytes work(payload->size());
  auto decoded = protocol::decode_udp_box(
      *payload, protocol::PackageBoxDecodeContext{remote_keys, false, MutByteSpan(work.data(), work.size())}, &ctx);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  ASSERT_EQ(decoded->packages.size(), 2u);
  const auto* got_ex = decoded->packages[0].get_if<protocol::Exchange>();
  const auto* got_syn = decoded->packages[1].get_if<protocol::SynTunnel>();
  ASSERT_TRUE(got_ex && got_syn);
  EXPECT_TRUE(got_ex->verify(remote.id)) << "the Exchange's signature checks at the callee";
  EXPECT_EQ(got_syn->sequence, builder->sequence());
  EXPECT_EQ(got_syn->send_time, 1111u);
}

TEST(ConnectTunnelBuilderTest, SuperNodeChoice) {
  TestDevice remote = secp_device(68);
  std::vector<DeviceId> ids;
  for (uint8_t n = 70; n < 74; ++n) ids.push_back(secp_device(n).id);
  auto nearer = [&](const DeviceId& a, const DeviceId& b) {
    return *nearest_sn(BuildTunnelParams{remote.device.desc, std::vector<DeviceId>{a, b}, {}}, {}, {});
  };
  // XOR distance: symmetric in the list's order except on ties.
  EXPECT_EQ(nearer(ids[0], ids[1]), nearer(ids[1], ids[0]));
  EXPECT_EQ(nearer(ids[2], ids[2]), ids[2]);

  Device with_sn = remote.device;
  with_sn.mut_connect_info()->sn_list = {ids[3]};
  struct Case {
    const char* name;
    std::optional<std::vector<DeviceId>> remote_sn;
    std::optional<Device> desc;
    std::vector<DeviceId> known;
    std::optional<DeviceId> want;
  } cases[] = {
      {"the device's own list first", std::vector<DeviceId>{ids[0]}, with_sn, {ids[1]}, ids[3]},
      {"then the given list", std::vector<DeviceId>{ids[0]}, remote.device, {ids[1]}, ids[0]},
      {"an empty given list falls to the known", std::vector<DeviceId>{}, std::nullopt, {ids[1]}, ids[1]},
      {"nothing known", std::nullopt, std::nullopt, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nearest_sn(BuildTunnelParams{remote.device.desc, c.remote_sn, c.desc}, std::nullopt, c.known), c.want);
  }
  BuildTunnelParams given{remote.device.desc, std::vector<DeviceId>{ids[0], ids[1], ids[2]}, {}};
  EXPECT_EQ(retry_sn_list(given, {ids[3]}, ids[1]), (std::vector<DeviceId>{ids[0], ids[2]}));
  BuildTunnelParams none{remote.device.desc, std::nullopt, {}};
  EXPECT_EQ(retry_sn_list(none, {ids[3], ids[1]}, ids[1]), (std::vector<DeviceId>{ids[3]}));
}

}  // namespace
}  // namespace vesk_wuq
