#include "vesk_wuq/stream/package/send_queue.h"

#include <gtest/gtest.h>

#include <numeric>

namespace vesk_wuq {
namespace {

using std::chrono::microseconds;
constexpr uint64_t kNow = 1000;

Bytes pattern(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

TEST(SendQueue, WritesCutIntoBlocksAndNagle) {
  // A write into an empty queue: the blocks made and the Nagle length left.
  struct Case { size_t n; size_t blocks; std::optional<uint64_t> nagle; };
  const Case cases[] = {
      {1292, 1, std::nullopt}, {1291, 0, 1291}, {1293, 1, 1}, {3 * 1292 + 5, 3, 5}, {1, 0, 1},
  };
  for (const auto& c : cases) {
    SendQueue q("s", 524288, Duration::zero());
    EXPECT_EQ(q.alloc_blocks(pattern(c.n), kNow), c.n);
    EXPECT_EQ(q.blocks().size(), c.blocks) << c.n;
    EXPECT_EQ(q.nagle_length(), c.nagle) << c.n;
    EXPECT_EQ(q.queued(), c.n);
    for (const auto& b : q.blocks()) EXPECT_EQ(b.data.size(), 1292u);
  }
}

TEST(SendQueue, NagleFillsThenStartsAgain) {
  SendQueue q("s", 524288, Duration::zero());
  const Bytes all = pattern(1500);
  ASSERT_EQ(q.alloc_blocks(ByteSpan(all).first(1000), kNow), 1000u);
  ASSERT_EQ(q.alloc_blocks(ByteSpan(all).subspan(1000), kNow + 5), 500u);
  ASSERT_EQ(q.blocks().size(), 1u);
  EXPECT_EQ(q.blocks()[0].data, Bytes(all.begin(), all.begin() + 1292));
  EXPECT_EQ(q.nagle_length(), 208u);
  EXPECT_EQ(q.nagle_since(), kNow + 5);
  // The Nagle buffer leaves only once it is older than the Nagle time (0: any microsecond).
  EXPECT_FALSE(q.check_nagle(kNow + 5));
  EXPECT_TRUE(q.check_nagle(kNow + 6));
  ASSERT_EQ(q.blocks().size(), 2u);
  EXPECT_EQ(q.blocks()[1].data, Bytes(all.begin() + 1292, all.end()));
  EXPECT_EQ(q.blocks()[1].pos, 1292u);
}

TEST(SendQueue, FullQueueAcceptsWhatFits) {
  SendQueue q("s", 2000, Duration::zero());
  EXPECT_EQ(q.alloc_blocks(pattern(1990), kNow), 1990u);
  EXPECT_EQ(q.alloc_blocks(pattern(100), kNow), 10u);
  EXPECT_EQ(q.alloc_blocks(pattern(100), kNow), 0u);
  EXPECT_EQ(q.queued(), 2000u);
}

TEST(SendQueue, CloseAppendsOneFinBlock) {
  SendQueue empty("s", 524288, Duration::zero());
  empty.close();
  empty.close();
  ASSERT_EQ(empty.blocks().size(), 1u);
  EXPECT_TRUE(empty.blocks()[0].fin);
  EXPECT_TRUE(empty.blocks()[0].data.empty());
  EXPECT_EQ(empty.blocks()[0].to_session_data(kNow).flags, 0x0480);

  SendQueue nagle("s", 524288, Duration::zero());
  (void)nagle.alloc_blocks(pattern(1392), kNow);
  nagle.close();
  ASSERT_EQ(nagle.blocks().size(), 2u);
  EXPECT_EQ(nagle.blocks()[1].data.size(), 100u);
  EXPECT_EQ(nagle.blocks()[1].pos, 1292u);
  EXPECT_TRUE(nagle.blocks()[1].fin);
  EXPECT_EQ(nagle.blocks()[0].to_session_data(kNow).flags, 0x0080);
}

TEST(SendQueue, ConfirmByPosition) {
  SendQueue q("s", 524288, Duration::zero());
  (void)q.alloc_blocks(pattern(2584), kNow);
  Batch batch;
  q.check_wnd(kNow, microseconds(1000), 1 << 20, batch, false);
  EXPECT_EQ(q.confirm(1291, false), (std::pair<uint64_t, bool>{0, false}));
  EXPECT_EQ(q.confirm(2000, false), (std::pair<uint64_t, bool>{1292, false}));
  EXPECT_EQ(q.on_air(), 1292u);
  EXPECT_EQ(q.confirm(2584, false), (std::pair<uint64_t, bool>{1292, false}));
  EXPECT_EQ(q.start(), 2584u);
  EXPECT_EQ(q.on_air(), 0u);

  // An empty fin block is confirmed only with the fin acknowledged.
  q.close();
  EXPECT_EQ(q.confirm(5000, false), (std::pair<uint64_t, bool>{0, false}));
  EXPECT_EQ(q.confirm(2584, true), (std::pair<uint64_t, bool>{0, true}));
  EXPECT_TRUE(q.blocks().empty());
}

TEST(SendQueue, WindowSendsDemotesAndResends) {
  SendQueue q("s", 524288, Duration::zero());
  (void)q.alloc_blocks(pattern(4 * 1292), kNow);
  Batch batch;
  q.check_wnd(kNow, microseconds(100), 2584, batch, false);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[1].stream_pos, 1292u);
  EXPECT_EQ(batch[1].send_time, kNow);
  EXPECT_EQ(q.on_air(), 2584u);

  batch.clear();
  q.check_wnd(kNow + 1, microseconds(100), 1292, batch, false);
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(q.on_air(), 1292u);
  EXPECT_FALSE(q.blocks()[1].on_air.has_value());

  // Exactly the RTO is not overdue; one microsecond more is.
  q.check_wnd(kNow + 100, microseconds(100), 1292, batch, false);
  EXPECT_TRUE(batch.empty());
  q.check_wnd(kNow + 101, microseconds(100), 1292, batch, false);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].stream_pos, 0u);
  EXPECT_EQ(batch[0].send_time, kNow + 101);
}

// A block the pacer holds back is in the window but not on the wire: it is not resent however
// long it waits, its time-out runs from when it leaves, and a block already acknowledged or
// demoted to Wait is not restarted by a late departure.
TEST(SendQueue, HeldBlockTimesOutOnlyFromItsDeparture) {
  const microseconds rto(200);
  SendQueue q("s", 524288, Duration::zero());
  ASSERT_EQ(q.alloc_blocks(pattern(3 * 1292), kNow), 3 * 1292u);
  Batch batch;
  q.check_wnd(kNow, rto, 3 * 1292, batch, false);
  ASSERT_EQ(batch.size(), 3u);
  q.hold(0);
  q.hold(1292);
  EXPECT_EQ(q.blocks()[0].to_string(), "Block [0..1292) state Held(1000) fin false");
  batch.clear();
  q.check_wnd(kNow + 1000, rto, 3 * 1292, batch, false);
  ASSERT_EQ(batch.size(), 1u);  // only the block that was not held is overdue
  EXPECT_EQ(batch[0].stream_pos, 2 * 1292u);
  EXPECT_EQ(q.on_air(), 3 * 1292u);
  EXPECT_TRUE(q.leave(0, kNow + 1100));
  EXPECT_FALSE(q.leave(0, kNow + 1100));  // left already
  EXPECT_FALSE(q.leave(7, kNow + 1100));  // no block there
  batch.clear();
  q.check_wnd(kNow + 1150, rto, 3 * 1292, batch, false);
  EXPECT_TRUE(batch.empty());  // 50 µs since it left
  q.check_wnd(kNow + 1301, rto, 3 * 1292, batch, false);
  ASSERT_EQ(batch.size(), 2u);  // the first since it left, the third since it was resent
  EXPECT_EQ(batch[0].stream_pos, 0u);
  // Demoted by a shrunken window, then acknowledged: neither restarts on a late departure.
  batch.clear();
  q.check_wnd(kNow + 1302, rto, 1292, batch, false);
  EXPECT_FALSE(q.leave(1292, kNow + 1400));
  EXPECT_FALSE(q.blocks()[1].on_air.has_value());
  q.hold(0);
  q.confirm(1292, false);
  EXPECT_FALSE(q.leave(0, kNow + 1400));
}

}  // namespace
}  // namespace vesk_wuq
