// The call side driven by hand: a stack of fakes whose clock and ticks the test moves, so resend,
// re-key and time-out rules are checked to the tick; answers are fed as the receive thread would.
#include "vesk_wuq/sn/client/call/call.h"

#include <gtest/gtest.h>

#include <future>

#include "vesk_base/objects/object_signer.h"
#include "vesk_base/testing/manual_clock.h"
#include "vesk_wuq/protocol/v0/sn.h"
#include "vesk_wuq/sn/client/manager.h"
#include "vesk_wuq/sn/client/ping/client.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq {
namespace {

using protocol::PackageBox;
using vesk_base::Endpoint;
using vesk_base::IpAddr;
using vesk_base::Protocol;
using vesk_wuq::testing::secp_device;
using vesk_wuq::testing::TestDevice;

constexpr uint64_t kSecond = 1000000;

Endpoint udp4(uint8_t last, uint16_t port) { return Endpoint(Protocol::Udp, IpAddr::v4({127, 0, 0, last}), port); }
Endpoint udp6(uint16_t port) { return Endpoint(Protocol::Udp, *IpAddr::parse("::1"), port); }

Device signed_device(const TestDevice& t, std::vector<Endpoint> eps) {
  Device d = t.device;
  d.mut_connect_info()->endpoints = std::move(eps);
  EXPECT_TRUE(vesk_base::sign_and_set_named_object(*t.signer, d, vesk_base::SignatureSource::ref_index(0)));
  return d;
}

class FakeWriter final : public udp::UdpPacketWriter {
 public:
  explicit FakeWriter(Endpoint l) : local_(l) {}
  Endpoint local() const override { return local_; }
  ZarvyResult<size_t> send_box_to(const protocol::PackageBoxEncodeContext&, const PackageBox&, const Endpoint&) override {
    return size_t{0};
  }
  ZarvyResult<size_t> send_raw_data_to(const MixAesKey&, MutByteSpan, const Endpoint&) override { return size_t{0}; }
  std::string to_string() const override { return "FakeWriter{" + local_.to_string() + "}"; }

 private:
  Endpoint local_;
};

struct Sent {
  uint64_t at;
  bool exchange;
  MixAesKey key;
  std::vector<std::pair<Endpoint, Endpoint>> pairs;
  std::shared_ptr<PackageBox> box;
};

class FakeCallStack final : public SnCallStack {
 public:
  FakeCallStack()
      : local_(secp_device(1)),
        keystore_(local_.key, local_.device, local_.signer, KeystoreConfig{}),
        cache_(DeviceCacheConfig{}, clock_) {}

  const DeviceId& local_id() const override { return local_.id; }
  const Keystore& keystore() const override { return keystore_; }
  DeviceCache& device_cache() const override { return cache_; }
  SnCache& sn_cache() const override { return sn_cache_; }
  const SnCallConfig& call_config() const override { return config_; }
  Device call_peer_info() const override { return local_.device; }
  std::vector<DeviceId> active_proxies() const override { return {}; }
  std::vector<UdpWriter> udp_interfaces() const override { return interfaces; }
  void send_box_mult(const PackageBox& box, const UdpSendPairs& pairs) const override {
    Sent s{now, box.has_exchange(), box.key, {}, std::make_shared<PackageBox>(box)};
    for (const auto& [w, ep] : pairs) s.pairs.emplace_back(w->local(), ep);
    std::lock_guard lock(mu_);
    sent_.push_back(std::move(s));
  }
  uint64_t zarvy_now() const override { return now; }

  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

  TestDevice local_;
  vesk_base::testing::ManualClock clock_;
  Keystore keystore_;
  mutable DeviceCache cache_;
  mutable SnCache sn_cache_;
  SnCallConfig config_;
  std::vector<UdpWriter> interfaces;
  uint64_t now = 13000000000000000ULL;

 private:
  mutable std::mutex mu_;
  mutable std::vector<Sent> sent_;
};

struct SnFixture {
  TestDevice t;
  Device device;
  explicit SnFixture(uint8_t n, std::vector<Endpoint> eps) : t(secp_device(n)), device(signed_device(t, std::move(eps))) {}
};

using NextResult = ZarvyResult<std::optional<std::shared_ptr<CallSession>>>;

// The next session, taken at once when it is ready: the test has already moved everything.
std::optional<NextResult> next_now(const std::shared_ptr<CallSessions>& calls) {
  std::optional<NextResult> got;
  calls->next([&](NextResult r) { got = std::move(r); });
  return got;
}

ZarvyResult<Bytes> payload(const protocol::SnCall&) { return Bytes{0xAB, 0xCD}; }

class CallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stack = std::make_shared<FakeCallStack>();
    stack->interfaces = {std::make_shared<FakeWriter>(udp4(1, 1000))};
    manager = CallManager::create(stack, 100);
  }
  void add_sn(const SnFixture& sn) { ASSERT_TRUE(stack->cache_.add_static(sn.t.id, sn.device)); }
  void tick_to(uint64_t offset) {
    stack->now = start + offset;
    manager->on_time_escape(stack->now);
  }

  std::shared_ptr<FakeCallStack> stack;
  std::shared_ptr<CallManager> manager;
  uint64_t start = 13000000000000000ULL;
};

TEST(CallSendPairs, EveryRemoteOfOneVersionPerLocalInOrder) {
  auto v4 = std::make_shared<FakeWriter>(udp4(1, 1000));
  auto v6 = std::make_shared<FakeWriter>(udp6(1000));
  Endpoint a = udp4(9, 1), b = udp6(2), c = udp4(9, 3);
  struct Case {
    std::vector<UdpWriter> locals;
    std::vector<Endpoint> remotes;
    std::vector<std::pair<Endpoint, Endpoint>> want;
  };
  std::vector<Case> cases = {
      {{v4, v6}, {a, b, c}, {{v4->local(), a}, {v4->local(), c}, {v6->local(), b}}},
      {{v6, v4}, {a, b, c}, {{v6->local(), b}, {v4->local(), a}, {v4->local(), c}}},
      {{}, {a, b}, {}},
      {{v4}, {}, {}},
      {{v6}, {a, c}, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::pair<Endpoint, Endpoint>> got;
    for (const auto& [w, ep] : call_send_pairs(cases[i].locals, cases[i].remotes)) got.emplace_back(w->local(), ep);
    EXPECT_EQ(got, cases[i].want) << "case " << i;
  }
}

TEST(CallRespResult, DeviceOrTheAnswersCode) {
  Device d = secp_device(4).device;
  protocol::SnCallResp with{TempSeq(1), secp_device(5).id, d, 0};
  ASSERT_TRUE(call_resp_result(with));
  EXPECT_EQ(call_resp_result(with)->desc_device_id()->to_string(), d.desc_device_id()->to_string());
  struct Case {
    uint8_t result;
    ZarvyErrorCode want;
  };
  for (auto c : {Case{4, ZarvyErrorCode::from_u16(4)}, Case{0, ZarvyErrorCode::from_u16(0)},
                 Case{150, ZarvyErrorCode::Unknown}}) {
    protocol::SnCallResp without{TempSeq(1), secp_device(5).id, std::nullopt, c.result};
    auto r = call_resp_result(without);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.want);
    EXPECT_EQ(r.error().msg(), "sn response error");
  }
}

TEST_F(CallTest, UncachedSuperNodeFailsTheWholeCall) {
  SnFixture sn(9, {udp4(9, 2000)});
  auto r = manager->call(std::nullopt, {sn.t.id}, secp_device(4).id, payload);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::NotFound);
  EXPECT_EQ(r.error().msg(), "sn device not cached");
}

TEST_F(CallTest, EmptySuperNodeListFinishesAtOnce) {
  auto calls = manager->call(std::nullopt, {}, secp_device(4).id, payload);
  ASSERT_TRUE(calls);
  auto got = next_now(*calls);
  ASSERT_TRUE(got && *got);
  EXPECT_FALSE(**got);
}

TEST_F(CallTest, KnownKeyResendsThenRekeysThenTimesOut) {
  SnFixture sn(9, {udp4(9, 2000)});
  add_sn(sn);
  stack->keystore_.add_key(MixAesKey{vesk_base::AesKey::random(), vesk_base::AesKey::random()}, sn.t.id);
  auto calls = manager->call(std::nullopt, {sn.t.id}, secp_device(4).id, payload);
  ASSERT_TRUE(calls);
  std::shared_ptr<CallSession> session = (*calls)->sessions().at(0);
  EXPECT_FALSE(session->packages()->has_exchange());
  EXPECT_TRUE(stack->sent().empty()) << "nothing goes out before next";

  std::optional<NextResult> got;
  (*calls)->next([&](NextResult r) { got = std::move(r); });
  EXPECT_EQ(session->state(), CallSession::State::Calling);
  // Ticks every 100 ms: a resend on the first tick past 0.5 s since the last send.
  for (uint64_t t = 100000; t <= 1900000; t += 100000) tick_to(t);
  std::vector<uint64_t> at;
  for (const auto& s : stack->sent()) at.push_back(s.at - start);
  EXPECT_EQ(at, (std::vector<uint64_t>{0, 600000, 1200000, 1800000}));
  EXPECT_EQ(session->state(), CallSession::State::Calling);

  tick_to(2100000);  // unanswered past 2 s: a new key, the box rebuilt with an Exchange
  EXPECT_EQ(session->state(), CallSession::State::CallingWithExchange);
  EXPECT_TRUE(session->packages()->has_exchange());
  MixAesKey old_key = stack->sent().front().key;
  EXPECT_FALSE(session->packages()->key == old_key);
  tick_to(2400000);  // the next resend carries the new box
  ASSERT_EQ(stack->sent().size(), 5u);
  EXPECT_TRUE(stack->sent().back().exchange);
  EXPECT_EQ(stack->sent().back().key, session->packages()->key);

  tick_to(5000000);
  EXPECT_FALSE(got) << "5 s exactly is not past the limit";
  tick_to(5100000);
  ASSERT_TRUE(got && *got && **got);
  auto result = (***got)->result();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().code(), ZarvyErrorCode::Timeout);
  EXPECT_EQ(result->error().msg(), "session timeout");
  size_t sent = stack->sent().size();
  tick_to(6000000);
  EXPECT_EQ(stack->sent().size(), sent) << "an ended session sends nothing more";
  auto last = next_now(*calls);
  ASSERT_TRUE(last && *last);
  EXPECT_FALSE(**last);
}

TEST_F(CallTest, NewKeyIsNeverRekeyed) {
  SnFixture sn(9, {udp4(9, 2000)});
  add_sn(sn);
  auto calls = manager->call(std::nullopt, {sn.t.id}, secp_device(4).id, payload);
  ASSERT_TRUE(calls);
  std::shared_ptr<CallSession> session = (*calls)->sessions().at(0);
  ASSERT_TRUE(session->packages()->has_exchange());
  MixAesKey key = session->packages()->key;
  std::optional<NextResult> got;
  (*calls)->next([&](NextResult r) { got = std::move(r); });
  EXPECT_EQ(session->state(), CallSession::State::CallingWithExchange);
  for (uint64_t t = 100000; t <= 5000000; t += 100000) tick_to(t);
  EXPECT_EQ(session->packages()->key, key);
  EXPECT_FALSE(got);
  tick_to(5100000);
  ASSERT_TRUE(got && *got && **got);
  EXPECT_EQ((***got)->result()->error().msg(), "session timeout");
}

TEST_F(CallTest, AnswersEndTheSessionOnceAndRecordThePair) {
  SnFixture sn(9, {udp4(9, 2000)});
  add_sn(sn);
  Device callee = secp_device(4).device;
  DeviceId callee_id = *callee.desc_device_id();
  auto calls = manager->call(std::nullopt, {sn.t.id}, callee_id, payload);
  ASSERT_TRUE(calls);
  std::optional<NextResult> got;
  (*calls)->next([&](NextResult r) { got = std::move(r); });
  TempSeq seq = (*calls)->seq();
  UdpWriter iface = stack->interfaces.at(0);

  // An unknown sequence and an unknown super node are dropped.
  manager->on_udp_call_resp(protocol::SnCallResp{TempSeq(seq.value + 1), sn.t.id, callee, 0}, iface, udp4(9, 2000));
  manager->on_udp_call_resp(protocol::SnCallResp{seq, secp_device(7).id, callee, 0}, iface, udp4(9, 2000));
  EXPECT_FALSE(got);

  manager->on_udp_call_resp(protocol::SnCallResp{seq, sn.t.id, std::nullopt, 4}, iface, udp4(9, 2000));
  ASSERT_TRUE(got && *got && **got);
  auto result = (***got)->result();
  ASSERT_TRUE(result && !*result) << "an answer without a device ends the session with its error";
  EXPECT_EQ(result->error().msg(), "sn response error");
  auto active = stack->sn_cache_.get_active(sn.t.id);
  ASSERT_TRUE(active) << "the super node was reached all the same";
  EXPECT_EQ(*active, EndpointPair(iface->local(), udp4(9, 2000)));

  // A later answer changes nothing.
  manager->on_udp_call_resp(protocol::SnCallResp{seq, sn.t.id, callee, 0}, iface, udp4(9, 2000));
  EXPECT_FALSE(*(***got)->result());
}

TEST_F(CallTest, SessionsComeBackInFinishingOrder) {
  SnFixture a(8, {udp4(8, 2000)}), b(9, {udp4(9, 2000)});
  add_sn(a);
  add_sn(b);
  Device callee = secp_device(4).device;
  auto calls = manager->call(std::nullopt, {a.t.id, b.t.id}, *callee.desc_device_id(), payload);
  ASSERT_TRUE(calls);
  std::optional<NextResult> first;
  (*calls)->next([&](NextResult r) { first = std::move(r); });
  TempSeq seq = (*calls)->seq();
  UdpWriter iface = stack->interfaces.at(0);
  manager->on_udp_call_resp(protocol::SnCallResp{seq, b.t.id, callee, 0}, iface, udp4(9, 2000));
  manager->on_udp_call_resp(protocol::SnCallResp{seq, a.t.id, callee, 0}, iface, udp4(8, 2000));
  ASSERT_TRUE(first && *first && **first);
  EXPECT_EQ((***first)->sn(), b.t.id);
  auto second = next_now(*calls);
  ASSERT_TRUE(second && *second && **second);
  EXPECT_EQ((***second)->sn(), a.t.id);
  auto none = next_now(*calls);
  ASSERT_TRUE(none && *none);
  EXPECT_FALSE(**none);
}

TEST_F(CallTest, CachedPairIsReusedWhileTheDeviceListsIt) {
  SnFixture sn(9, {udp4(9, 2000), udp4(9, 2001)});
  add_sn(sn);
  auto second_iface = std::make_shared<FakeWriter>(udp4(1, 1001));
  stack->interfaces.push_back(second_iface);
  struct Case {
    std::optional<EndpointPair> cached;
    std::vector<std::pair<Endpoint, Endpoint>> first_send;
    bool kept;
  };
  std::vector<Case> cases = {
      {EndpointPair(udp4(1, 1001), udp4(9, 2001)), {{udp4(1, 1001), udp4(9, 2001)}}, true},
      // No longer in the super node's device: dropped, and every pair is tried.
      {EndpointPair(udp4(1, 1001), udp4(9, 2999)),
       {{udp4(1, 1000), udp4(9, 2000)}, {udp4(1, 1000), udp4(9, 2001)},
        {udp4(1, 1001), udp4(9, 2000)}, {udp4(1, 1001), udp4(9, 2001)}},
       false},
      // A TCP pair (the wildcard local a TCP answer records) matches no listener.
      {EndpointPair(Endpoint::default_tcp(Endpoint(Protocol::Tcp, IpAddr::v4({127, 0, 0, 9}), 2000)),
                    Endpoint(Protocol::Tcp, IpAddr::v4({127, 0, 0, 9}), 2000)),
       {{udp4(1, 1000), udp4(9, 2000)}, {udp4(1, 1000), udp4(9, 2001)},
        {udp4(1, 1001), udp4(9, 2000)}, {udp4(1, 1001), udp4(9, 2001)}},
       false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    stack->sn_cache_.add_active(sn.t.id, *cases[i].cached);
    size_t before = stack->sent().size();
    auto calls = manager->call(std::nullopt, {sn.t.id}, secp_device(4).id, payload);
    ASSERT_TRUE(calls);
    (*calls)->next([](NextResult) {});
    ASSERT_EQ(stack->sent().size(), before + 1) << "case " << i;
    EXPECT_EQ(stack->sent().back().pairs, cases[i].first_send) << "case " << i;
    EXPECT_EQ(stack->sn_cache_.get_active(sn.t.id).has_value(), cases[i].kept) << "case " << i;
  }
}

TEST_F(CallTest, DroppedCallLeavesTheMapAtTheNextTick) {
  SnFixture sn(9, {udp4(9, 2000)});
  add_sn(sn);
  auto calls = manager->call(std::nullopt, {sn.t.id}, secp_device(4).id, payload);
  ASSERT_TRUE(calls);
  EXPECT_EQ(manager->calls_in_progress(), 1u);
  calls->reset();
  tick_to(100000);
  EXPECT_EQ(manager->calls_in_progress(), 0u);
}

TEST(SnCacheTest, KnownListSortedAndActivePairsApart) {
  SnCache cache;
  DeviceId a = secp_device(7).id, b = secp_device(8).id, c = secp_device(9).id;
  std::vector<DeviceId> sorted = {a, b, c};
  std::sort(sorted.begin(), sorted.end());
  cache.reset_known_sn({sorted[2], sorted[0], sorted[1], sorted[0]});
  EXPECT_EQ(cache.known_list(), sorted);
  EndpointPair pair(udp4(1, 1), udp4(2, 2));
  cache.add_active(a, pair);
  cache.reset_known_sn({});
  EXPECT_TRUE(cache.known_list().empty());
  EXPECT_EQ(cache.get_active(a), pair) << "a reset leaves the active pairs";
  cache.remove_active(b);
  EXPECT_EQ(cache.get_active(a), pair);
  cache.remove_active(a);
  EXPECT_FALSE(cache.get_active(a));
}

TEST(ClientManagerTest, BoxHandlerStopsAtTheFirstForeignPackage) {
  auto stack = std::make_shared<FakeCallStack>();
  auto manager = ClientManager::create(stack, stack->local_.device);
  DeviceId sn = secp_device(9).id;
  MixAesKey key{vesk_base::AesKey::random(), vesk_base::AesKey::random()};
  UdpWriter iface = std::make_shared<FakeWriter>(udp4(1, 1000));
  protocol::SnPingResp ping{TempSeq(3), sn, 0, std::nullopt, {udp4(1, 1000)}, std::nullopt};
  protocol::SnCalledResp other{TempSeq(3), sn, 0};

  PackageBox mixed(sn, key);
  mixed.push(ping).push(other);
  auto r = manager->on_udp_package_box(udp::UdpPackageBox{mixed, iface, udp4(9, 2000)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidData);
  EXPECT_EQ(r.error().msg(), "unkown package(SnCalledResp)");

  PackageBox empty(sn, key);
  EXPECT_TRUE(manager->on_udp_package_box(udp::UdpPackageBox{empty, iface, udp4(9, 2000)}));
  EXPECT_FALSE(manager->ping()->status()) << "no ping client ever goes online";
}

TEST(PingSeq, WrappingOrder) {
  struct Case {
    uint32_t a, b;
    bool before;
  };
  for (auto c : {Case{1, 2, true}, Case{2, 1, false}, Case{5, 5, false}, Case{0xFFFFFFF0u, 3, true},
                 Case{3, 0xFFFFFFF0u, false}, Case{0, 0xFFFFFFF0u, true}, Case{0x7FFFFFFFu, 0x80000000u, true}}) {
    EXPECT_EQ(seq_before(TempSeq(c.a), TempSeq(c.b)), c.before) << c.a << " " << c.b;
  }
}

const protocol::SnPing* sent_ping(const Sent& s) {
  const auto* p = udp::routing_package(*s.box);
  return p ? p->get_if<protocol::SnPing>() : nullptr;
}

class PingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stack = std::make_shared<FakeCallStack>();
    iface = std::make_shared<FakeWriter>(udp4(1, 1000));
    stack->interfaces = {iface};
    ASSERT_TRUE(stack->cache_.add_static(sn.t.id, sn.device));
  }
  void tick_to(uint64_t offset) {
    stack->now = start + offset;
    if (client) client->on_time_escape(stack->now);
  }
  void answer(const Sent& s, uint8_t result, std::vector<Endpoint> eps) {
    protocol::SnPingResp r{sent_ping(s)->seq, sn.t.id, result, std::nullopt, std::move(eps), std::nullopt};
    client->on_udp_ping_resp(r, udp4(9, 2000), iface);
  }

  SnFixture sn{9, {udp4(9, 2000)}};
  std::shared_ptr<FakeCallStack> stack;
  UdpWriter iface;
  std::shared_ptr<PingClient> client;
  uint64_t start = 13000000000000000ULL;
};

TEST_F(PingTest, AnswerAcceptedAcrossTheSequenceWrapOnly) {
  auto gen = std::make_shared<TempSeqGenerator>(0xFFFFFFFEu);
  auto session = UdpPingSession::create(
      stack, gen, PingSessionParams{std::chrono::milliseconds(500), std::chrono::seconds(5), iface, {udp4(9, 2000)},
                                    stack->local_.device, sn.device, true});
  std::optional<ZarvyResult<PingSessionResp>> got;
  session->start([&](ZarvyResult<PingSessionResp> r) { got = std::move(r); });
  stack->now = start + 600000;
  session->on_time_escape(stack->now);
  stack->now = start + 1200000;
  session->on_time_escape(stack->now);
  std::vector<uint32_t> seqs;
  for (const auto& s : stack->sent()) seqs.push_back(sent_ping(s)->seq.value);
  ASSERT_EQ(seqs, (std::vector<uint32_t>{0xFFFFFFFEu, 0xFFFFFFFFu, 1}));
  for (uint32_t outside : {0xFFFFFFFDu, 2u}) {
    session->on_udp_ping_resp(protocol::SnPingResp{TempSeq(outside), sn.t.id, 0, std::nullopt, {}, std::nullopt},
                              udp4(9, 2000));
    EXPECT_FALSE(got) << outside;
  }
  session->on_udp_ping_resp(protocol::SnPingResp{TempSeq(0xFFFFFFFFu), sn.t.id, 0, std::nullopt, {udp4(1, 7)}, std::nullopt},
                            udp4(9, 2000));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->end_point_array, std::vector<Endpoint>{udp4(1, 7)});
  // Asked again, the same answer, and nothing sent.
  std::optional<ZarvyResult<PingSessionResp>> again;
  session->start([&](ZarvyResult<PingSessionResp> r) { again = std::move(r); });
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->from, udp4(9, 2000));
  EXPECT_EQ(stack->sent().size(), 3u);
}

TEST_F(PingTest, NotFoundWithoutEndpointsBringsAPingWithTheDevice) {
  PingClientTimes times;
  times.ping_interval = std::chrono::seconds(1);
  client = PingClient::create(stack, std::make_shared<TempSeqGenerator>(100), times, stack->local_.device, sn.device);
  std::optional<ZarvyResult<SnStatus>> status;
  client->wait_online([&](ZarvyResult<SnStatus> s) { status = std::move(s); });
  ASSERT_EQ(stack->sent().size(), 1u);
  EXPECT_TRUE(stack->sent()[0].exchange) << "a new key goes with a signed Exchange";
  answer(stack->sent()[0], 0, {});
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(**status, SnStatus::Online);
  EXPECT_EQ(stack->sn_cache_.get_active(sn.t.id), EndpointPair(iface->local(), udp4(9, 2000)));

  tick_to(900000);
  EXPECT_EQ(stack->sent().size(), 1u);
  tick_to(1100000);  // the periodic ping, from the endpoint that answered
  ASSERT_EQ(stack->sent().size(), 2u);
  EXPECT_EQ(stack->sent()[1].pairs, (std::vector<std::pair<Endpoint, Endpoint>>{{iface->local(), udp4(9, 2000)}}));
  answer(stack->sent()[1], static_cast<uint8_t>(ZarvyErrorCode(ZarvyErrorCode::NotFound).into_u16()), {});
  ASSERT_EQ(stack->sent().size(), 3u) << "the super node does not know the device: ping at once";
  ASSERT_TRUE(sent_ping(stack->sent()[2])->peer_info);
  EXPECT_EQ(client->active_step(), PingClient::ActiveStep::FirstTry);
}

TEST_F(PingTest, FailedRetryGoesOfflineAndDropsThePair) {
  PingClientTimes times;
  times.ping_interval = std::chrono::seconds(1);
  client = PingClient::create(stack, std::make_shared<TempSeqGenerator>(100), times, stack->local_.device, sn.device);
  client->wait_online([](ZarvyResult<SnStatus>) {});
  answer(stack->sent()[0], 0, {});
  ASSERT_TRUE(stack->sn_cache_.get_active(sn.t.id));
  uint64_t t = 1100000;
  tick_to(t);  // FirstTry
  for (int i = 0; i < 60 && client->active_step() != PingClient::ActiveStep::SecondTry; ++i) tick_to(t += 100000);
  EXPECT_EQ(client->active_step(), PingClient::ActiveStep::SecondTry);
  for (int i = 0; i < 60 && client->v4_state() == PingClient::V4::Active; ++i) tick_to(t += 100000);
  EXPECT_EQ(client->v4_state(), PingClient::V4::Timeout);
  EXPECT_FALSE(stack->sn_cache_.get_active(sn.t.id));
  std::optional<ZarvyResult<SnStatus>> status;
  client->wait_online([&](ZarvyResult<SnStatus> s) { status = std::move(s); });
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(**status, SnStatus::Offline);
}

TEST_F(PingTest, NoIpv4InterfaceStopsTheClient) {
  stack->interfaces = {std::make_shared<FakeWriter>(udp6(1000))};
  client = PingClient::create(stack, std::make_shared<TempSeqGenerator>(100), PingClientTimes{}, stack->local_.device,
                              sn.device);
  std::optional<ZarvyResult<SnStatus>> status;
  client->wait_online([&](ZarvyResult<SnStatus> s) { status = std::move(s); });
  ASSERT_TRUE(status && !*status);
  EXPECT_EQ(status->error().msg(), "no bound endpoint");
  EXPECT_TRUE(stack->sent().empty());
  client->wait_online([&](ZarvyResult<SnStatus> s) { status = std::move(s); });
  EXPECT_EQ(status->error().msg(), "user canceled");
}

}  // namespace
}  // namespace vesk_wuq
