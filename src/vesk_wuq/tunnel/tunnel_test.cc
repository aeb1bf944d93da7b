// The tunnel vocabulary: printed forms that log lines and peers' logs are read by, the proxy
// tags of the wire, handle identity, and the one wait-for-outcome of every builder.
#include "vesk_wuq/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <thread>

#include "vesk_wuq/testing/test_devices.h"
#include "vesk_wuq/tunnel/builder/builder.h"

namespace vesk_wuq {
namespace {

TEST(TunnelStateTest, PrintedFormsAndEquality) {
  EXPECT_EQ(TunnelState::connecting().to_string(), "Connecting");
  // This odd value lies above 2^53, so a detour through a double would lose its last digit.
  EXPECT_EQ(TunnelState::active(13000000000000001ULL).to_string(), "Active(13000000000000001)");
  EXPECT_EQ(TunnelState::dead().to_string(), "Dead");
  EXPECT_EQ(fmt::format("{}", TunnelState::active(5)), "Active(5)");
  // Active states differ by their timestamp: mark_dead compares exactly this.
  EXPECT_NE(TunnelState::active(5), TunnelState::active(6));
  EXPECT_EQ(TunnelState::active(5), TunnelState::active(5));
  EXPECT_NE(TunnelState::connecting(), TunnelState::dead());
}

TEST(ProxyTypeTest, TagsAndPrintedForms) {
  // One device serves both proxy kinds, so the inequality at the end can come only from the kind.
  DeviceId proxy = vesk_wuq::testing::secp_device(3).id;
  struct Case {
    ProxyType p;
    uint8_t tag;
    std::string text;
  } cases[] = {
      {ProxyType::none(), 0, "None"},
      {ProxyType::active(proxy), 1, "Active(" + proxy.to_string() + ")"},
      {ProxyType::passive(proxy), 2, "Passive(" + proxy.to_string() + ")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.p.tag(), c.tag) << c.text;
    EXPECT_EQ(c.p.to_string(), c.text);
  }
  EXPECT_NE(ProxyType::active(proxy), ProxyType::passive(proxy));
}

// A tunnel with fixed answers that never leaves Connecting. It supplies just what the base class
// demands, enough to put a real object behind a DynamicTunnel.
class NullTunnel : public Tunnel {
 public:
  NullTunnel(Endpoint l, Endpoint r) : local_(l), remote_(r) {}
  std::string to_string() const override { return "NullTunnel"; }
  const Endpoint& local() const override { return local_; }
  const Endpoint& remote() const override { return remote_; }
  TunnelState state() const override { return TunnelState::connecting(); }
  ProxyType proxy() const override { return ProxyType::none(); }
  ZarvyResult<void> send_package(protocol::DynamicPackage) override { return {}; }
  size_t raw_data_header_len() const override { return 8; }
  ZarvyResult<size_t> send_raw_data(MutByteSpan b) override { return b.size(); }
  void retain_keeper() override {}
  void release_keeper() override {}
  void mark_dead(TunnelState) override {}
  void reset() override {}
  size_t mtu() const override { return 1472; }

 private:
  Endpoint local_, remote_;
};

TEST(DynamicTunnelTest, CopiesReachTheSameTunnelAndOthersDoNot) {
  Endpoint l(vesk_base::Protocol::Udp, vesk_base::IpAddr::v4({127, 0, 0, 1}), 1);
  Endpoint r(vesk_base::Protocol::Udp, vesk_base::IpAddr::v4({127, 0, 0, 2}), 2);
  DynamicTunnel a(std::make_shared<NullTunnel>(l, r));
  DynamicTunnel copy = a;
  // Same endpoints but a separate object: ptr_eq must tell it from `a`, because identity is the
  // object's and not that of the addresses.
  DynamicTunnel same_endpoints(std::make_shared<NullTunnel>(l, r));
  EXPECT_TRUE(a.ptr_eq(copy));
  // handle() goes through shared_from_this, so it needs the make_shared above and must lead back
  // to the same object.
  EXPECT_TRUE(a.ptr_eq(a->handle()));
  EXPECT_FALSE(a.ptr_eq(same_endpoints));
  // Two null pointers would compare equal; ptr_eq asks for a tunnel first, so empty handles never
  // match.
  EXPECT_FALSE(DynamicTunnel().ptr_eq(DynamicTunnel()));
  EXPECT_NE(a.as<NullTunnel>(), nullptr);
}

TEST(BuilderStateCellTest, WaitEstablishByState) {
  struct Case {
    TunnelBuilderState to;
    bool ok;
  } cases[] = {{TunnelBuilderState::Establish, true}, {TunnelBuilderState::Closed, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.to)));
    BuilderStateCell cell;
    int early_calls = 0;
    std::optional<ZarvyResult<void>> early;
    cell.wait_establish([&](ZarvyResult<void> r) {
      ++early_calls;
      early = std::move(r);
    });
    EXPECT_EQ(early_calls, 0) << "a waiter on a Connecting builder runs only when it moves";
    EXPECT_TRUE(cell.set(c.to));
    // In the Closed case this also tries to turn a failed builder into an established one; the
    // get() below shows that the first outcome stands.
    EXPECT_FALSE(cell.set(TunnelBuilderState::Establish)) << "a builder moves once";
    EXPECT_EQ(cell.get(), c.to);
    // Exactly one call: the refused second set must not wake the waiter again. ASSERT stops here
    // otherwise, as `early` is dereferenced next.
    ASSERT_EQ(early_calls, 1);
    EXPECT_EQ(early->has_value(), c.ok);
    // A late waiter is answered at once with the same outcome.
    std::optional<ZarvyResult<void>> late;
    cell.wait_establish([&](ZarvyResult<void> r) { late = std::move(r); });
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(late->error().code(), ZarvyErrorCode::Failed);
      EXPECT_EQ(late->error().msg(), "builder failed");
    }
  }
}

// Each round races one set() against 20 registrations, so a waiter may be queued before the move
// or answered after it. Both paths must call it once.
TEST(BuilderStateCellTest, WaiterMayReadTheStateFromItsCallbackAndRacesLoseNoWaiter) {
  for (int round = 0; round < 50; ++round) {
    BuilderStateCell cell;
    // Atomic because callbacks may run on the mover's thread and on this one at the same time.
    std::atomic<int> woken{0};
    std::thread mover([&] { cell.set(TunnelBuilderState::Establish); });
    for (int i = 0; i < 20; ++i) {
      cell.wait_establish([&](ZarvyResult<void> r) {
        EXPECT_TRUE(r.has_value());
        // Would hang if the cell ran its callbacks while holding a lock that get() takes.
        EXPECT_EQ(cell.get(), TunnelBuilderState::Establish);  // no self-deadlock
        ++woken;
      });
    }
    // Waiters woken by set() run on the mover's thread, so the count is final only after the join.
    mover.join();
    EXPECT_EQ(woken.load(), 20);
  }
}

}  // namespace
}  // namespace vesk_wuq
