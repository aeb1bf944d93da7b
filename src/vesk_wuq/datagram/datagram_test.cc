/*
 * Exercises the datagram path from binding a vport through fragmenting, reassembly, queueing and
 * expiry, without a network. The fixture holds two managers on one manually driven clock, each
 * with a route that records what it is handed. Sender tests inspect the recorded packages; the
 * two-manager test links one route to the other manager, so data arrives before send_to returns.
 * Reassembly tests feed hand-made fragments straight to a tunnel.
 */
#include <gtest/gtest.h>

#include <random>

#include "vesk_base/testing/manual_clock.h"
#include "vesk_wuq/datagram/manager.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq {
namespace {

using std::chrono::seconds;

// A fixed seed gives the same bytes on each run, so a failure can be repeated.
Bytes bytes_of(size_t n, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Records what a tunnel sends, and can hand it to a receiving manager as from `self`.
class LoopRoute final : public DatagramRoute {
 public:
  explicit LoopRoute(DeviceId self) : self_(std::move(self)) {}
  // Delivery to `peer` happens inside the call, so a test can read the receiver as soon as send_to
  // returns. The peer's result is discarded, so a refusal there does not reach the sender.
  ZarvyResult<void> send_datagram(const protocol::Datagram& p, const DeviceId&, bool plaintext) override {
    sent.push_back(p);
    if (peer) (void)peer->on_package(p, self_, plaintext);
    return {};
  }
  std::vector<protocol::Datagram> sent;
  // Not owned; while null, packages are recorded and go no further.
  DatagramManager* peer = nullptr;

 private:
  DeviceId self_;
};

class DatagramTest : public ::testing::Test {
 protected:
  vesk_base::testing::ManualClock clock_;
  DeviceId a_id_ = testing::secp_device(1).id;
  DeviceId b_id_ = testing::secp_device(2).id;
  LoopRoute a_route_{a_id_};
  LoopRoute b_route_{b_id_};
  DatagramConfig config_;
  // Managers keep references to their route and the clock, so those members are declared earlier
  // and destroyed later. gtest builds a fresh fixture per test, which matters because vport 3
  // cannot be freed within one manager.
  std::shared_ptr<DatagramManager> a_ = DatagramManager::create(config_, a_route_, clock_);
  std::shared_ptr<DatagramManager> b_ = DatagramManager::create(config_, b_route_, clock_);
};

TEST_F(DatagramTest, FragmentSizes) {
  struct Case { size_t n; bool plaintext; std::vector<size_t> pieces; };
  // Without optional fields a plaintext package estimates at its data plus 8: 1000 gives 1008 and
  // goes whole, 1460 gives 1468, above 1464. Fragmenting adds a 4-byte sequence, leaving 1458 - 8
  // = 1450 data bytes per plaintext piece and 1434 - 8 = 1426 otherwise, so 3000 = 1426 + 1426 +
  // 148.
  const Case cases[] = {
      {1000, true, {1000}},
      {1460, true, {1450, 10}},
      {3000, false, {1426, 1426, 148}},
      {255 * 1450, true, std::vector<size_t>(255, 1450)},
  };
  auto guard = *a_->bind(2000);
  for (const auto& c : cases) {
    a_route_.sent.clear();
    DatagramOptions options;
    options.plaintext = c.plaintext;
    ASSERT_TRUE(guard.tunnel().send_to(bytes_of(c.n), options, b_id_, 7).has_value()) << c.n;
    ASSERT_EQ(a_route_.sent.size(), c.pieces.size()) << c.n;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      const auto& p = a_route_.sent[i];
      EXPECT_EQ(p.data.size(), c.pieces[i]) << c.n << " piece " << i;
      EXPECT_EQ(p.to_vport, 7);
      EXPECT_EQ(p.from_vport, 2000);
      if (c.pieces.size() > 1) {
        EXPECT_EQ(p.piece, (std::pair<uint8_t, uint8_t>(i, c.pieces.size())));
        EXPECT_EQ(p.sequence, options.sequence);  // the chosen sequence is the caller's now
      }
    }
    // An absent sequence stays absent on a datagram sent whole; one is drawn when fragments need
    // it.
    EXPECT_EQ(options.sequence.has_value(), c.pieces.size() > 1) << c.n;
  }
  // One fragment too many cannot be described: refused, nothing sent.
  a_route_.sent.clear();
  DatagramOptions options;
  options.plaintext = true;
  // These 369751 bytes round up to 256 pieces of 1450.
  auto r = guard.tunnel().send_to(bytes_of(255 * 1450 + 1), options, b_id_, 7);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::OutOfLimit);
  EXPECT_TRUE(a_route_.sent.empty());
}

TEST_F(DatagramTest, SequenceZeroIsReplacedAndKept) {
  auto guard = *a_->bind(2000);
  DatagramOptions options;
  options.sequence = TempSeq(0);
  ASSERT_TRUE(guard.tunnel().send_to(bytes_of(10), options, b_id_, 7).has_value());
  ASSERT_TRUE(options.sequence && options.sequence->value != 0);
  const TempSeq kept = *options.sequence;
  // The options now hold a nonzero sequence, so it is reused instead of drawn anew.
  ASSERT_TRUE(guard.tunnel().send_to(bytes_of(10), options, b_id_, 7).has_value());
  EXPECT_EQ(a_route_.sent[1].sequence, kept);
}

TEST_F(DatagramTest, EchoOfLargeDatagramsAcrossTwoManagers) {
  a_route_.peer = b_.get();
  auto a_guard = *a_->bind(2000);
  auto b_guard = *b_->bind(3);
  for (bool plaintext : {false, true}) {
    // Each round has its own seed, so data left from the first could not pass for the second.
    const Bytes data = bytes_of(3000, plaintext ? 2 : 3);
    DatagramOptions options;
    options.plaintext = plaintext;
    // Costs 8 field bytes on each piece, shrinking pieces to 1442 bytes in plaintext and 1418
    // otherwise; 3000 bytes still take three.
    options.create_time = 77;
    ASSERT_TRUE(a_guard.tunnel().send_to(data, options, b_id_, 3).has_value());
    auto got = b_guard.tunnel().recv_v(nullptr);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].data, data);
    EXPECT_EQ((*got)[0].source.remote, a_id_);
    EXPECT_EQ((*got)[0].source.vport, 2000);
    EXPECT_EQ((*got)[0].options.create_time, 77u);
    EXPECT_EQ((*got)[0].options.plaintext, plaintext);
  }
  EXPECT_EQ(b_guard.tunnel().fragment_bytes(), 0u);
}

TEST_F(DatagramTest, ReassemblyRefusesBadSetsAndExpiresIncompleteOnes) {
  auto guard = *b_->bind(3);
  DatagramTunnel& t = guard.tunnel();
  // Fills the data with the fragment's index, so the assembled bytes show the order in which
  // pieces were joined.
  auto frag = [](uint32_t seq, uint8_t index, uint8_t count, size_t len) {
    protocol::Datagram p;
    p.to_vport = 3;
    p.from_vport = 9;
    p.sequence = TempSeq(seq);
    p.piece = std::pair<uint8_t, uint8_t>(index, count);
    p.data = Bytes(len, static_cast<uint8_t>(index));
    return p;
  };
  // Out of order, with a duplicate: assembled once, in index order.
  (void)t.on_package(frag(1, 2, 3, 5), a_id_, false);
  (void)t.on_package(frag(1, 0, 3, 5), a_id_, false);
  (void)t.on_package(frag(1, 0, 3, 5), a_id_, false);
  // Three fragments have arrived but just two distinct indexes, 0 and 2; counting the duplicate
  // would complete the set too early.
  EXPECT_FALSE(t.recv_v(nullptr).has_value());
  (void)t.on_package(frag(1, 1, 3, 5), a_id_, false);
  auto got = t.recv_v(nullptr);
  ASSERT_TRUE(got && got->size() == 1);
  EXPECT_EQ((*got)[0].data, (Bytes{0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2}));

  // An index at or above its count, or a count that differs within a set: the set goes.
  struct Case { std::vector<std::pair<uint8_t, uint8_t>> pieces; };
  // In the first case {2, 2} drops the set opened by {0, 2}, and {1, 2} then opens a new one that
  // lacks index 0. In the second, {1, 2} drops the set of 3, and the last two pieces form a new
  // set of two out of three. A count of 0 admits no index, so the third opens no set.
  const Case bad[] = {
      {{{0, 2}, {2, 2}, {1, 2}}},
      {{{0, 3}, {1, 2}, {1, 3}, {2, 3}}},
      {{{5, 0}}},
  };
  // A new sequence per case keeps leftovers of one from joining the next.
  uint32_t seq = 10;
  for (const auto& c : bad) {
    for (auto [i, n] : c.pieces) (void)t.on_package(frag(seq, i, n, 4), a_id_, false);
    EXPECT_FALSE(t.recv_v(nullptr).has_value()) << seq;
    ++seq;
  }
  // What is left incomplete expires, and its bytes are released.
  (void)t.on_package(frag(50, 0, 2, 100), a_id_, false);
  // The store holds 112 bytes here: 4 and 8 left from the first two bad cases, plus these 100.
  ASSERT_GT(t.fragment_bytes(), 0u);
  // The default expiry must lie between 29 and 31 seconds for the checks on both sides to hold.
  clock_.advance(seconds(29));
  t.expired_clear();
  EXPECT_GT(t.fragment_bytes(), 0u);
  clock_.advance(seconds(2));
  t.expired_clear();
  EXPECT_EQ(t.fragment_bytes(), 0u);
  (void)t.on_package(frag(50, 1, 2, 100), a_id_, false);
  // Index 0 went with the expired set, so index 1 opened a new set and waits alone.
  EXPECT_FALSE(t.recv_v(nullptr).has_value());
}

TEST_F(DatagramTest, FragmentStoreCapDropsFragments) {
  DatagramConfig small;
  small.fragment_max_bytes = 150;
  auto m = DatagramManager::create(small, b_route_, clock_);
  auto guard = *m->bind(3);
  protocol::Datagram p;
  p.to_vport = 3;
  p.sequence = TempSeq(1);
  // A count of 3 keeps the set incomplete even if both pieces were stored, so assembly cannot
  // release the bytes being measured.
  p.piece = std::pair<uint8_t, uint8_t>(0, 3);
  p.data = Bytes(100, 1);
  (void)guard.tunnel().on_package(p, a_id_, false);
  p.piece = std::pair<uint8_t, uint8_t>(1, 3);
  (void)guard.tunnel().on_package(p, a_id_, false);
  // The second piece would make 200 bytes against a cap of 150; the first stays stored.
  EXPECT_EQ(guard.tunnel().fragment_bytes(), 100u);
}

TEST_F(DatagramTest, ReaderGetsTheLastHundred) {
  auto guard = *b_->bind(3);
  bool woken = false;
  // Reading an empty queue stores the waker; the first package to arrive takes it out and runs it.
  EXPECT_FALSE(guard.tunnel().recv_v([&] { woken = true; }).has_value());
  for (int i = 0; i < 101; ++i) {
    protocol::Datagram p;
    p.to_vport = 3;
    p.data = Bytes{static_cast<uint8_t>(i)};
    ASSERT_EQ(*b_->on_package(p, a_id_, false), OnPackageResult::Handled);
  }
  EXPECT_TRUE(woken);
  auto got = guard.tunnel().recv_v(nullptr);
  ASSERT_EQ(got->size(), 100u);
  // The 101st package pushed out the oldest, value 0.
  EXPECT_EQ(got->front().data, Bytes{1});
  EXPECT_EQ(got->back().data, Bytes{100});
  EXPECT_FALSE(guard.tunnel().recv_v(nullptr).has_value());
}

TEST_F(DatagramTest, BindRules) {
  {
    auto g = a_->bind(3);
    ASSERT_TRUE(g.has_value());
    auto again = a_->bind(3);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code(), ZarvyErrorCode::AddrInUse);
    EXPECT_EQ(again.error().msg(), "the vport is in-use");
  }
  EXPECT_EQ(a_->bind(3).error().msg(), "the vport is in-use");  // never unbound

  { auto g = *a_->bind(2000); }
  EXPECT_TRUE(a_->bind(2000).has_value());

  // Each manager seeds its generator from std::random_device, so draws differ between runs; fifty
  // of them sample the range rather than prove its ends.
  for (int i = 0; i < 50; ++i) {
    auto fresh = DatagramManager::create(config_, a_route_, clock_);
    auto g = *fresh->bind(0);
    EXPECT_GE(g.vport(), 32767);
    EXPECT_LE(g.vport(), 65534);
  }

  DatagramConfig none;
  // With no tries the draw loop does not run, which gives the failure without filling the range.
  none.random_vport_tries = 0;
  auto m = DatagramManager::create(none, a_route_, clock_);
  auto r = m->bind(0);
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::AddrInUse);
  EXPECT_EQ(r.error().msg(), "try random-vport failed");

  protocol::Datagram p;
  p.to_vport = 4444;
  EXPECT_EQ(a_->on_package(p, b_id_, false).error().msg(), "no datagram-tunnel bind");

  // A guard that outlives its manager drops quietly.
  auto g = *m->bind(5000);
  // This was the last strong reference, so the manager dies here while `g` still owns the tunnel;
  // the guard's weak pointer then no longer locks and unbind is skipped.
  m.reset();
}

}  // namespace
}  // namespace vesk_wuq
