/*
 * Tests the receiving side in two layers: RecvQueue alone, then ReadProvider on top of it, with a
 * manual clock so that ticks and time-outs happen only when a test advances it. Packages come from
 * a helper whose payload is a function of the stream position, so reassembled bytes can be
 * compared with one large package built the same way. The reader tests pass a shared batch in and
 * look at the acknowledgements and resets appended to it, which is why they clear it between
 * steps.
 */
#include "vesk_wuq/stream/package/read.h"

#include <gtest/gtest.h>

#include "vesk_base/base/time.h"
#include "vesk_base/testing/manual_clock.h"

namespace vesk_wuq {
namespace {

using protocol::SessionData;
using std::chrono::milliseconds;

SessionData data(uint64_t pos, size_t len, bool fin = false) {
  SessionData d;
  d.stream_pos = pos;
  d.payload.resize(len);
  // The value depends on the absolute position, not on the index in the package: byte 0 of
  // data(1292, n) equals byte 1292 of data(0, 3876). Bytes put in the wrong place therefore show
  // up in the comparison.
  for (size_t i = 0; i < len; ++i) d.payload[i] = static_cast<uint8_t>((pos + i) * 31);
  d.flags = 0x0080 | (fin ? SessionData::kFin : 0);
  return d;
}

bool has_ack(const Batch& b) {
  for (const auto& p : b) {
    if (p.flags & SessionData::kAck) return true;
  }
  return false;
}

TEST(RecvQueue, OutOfOrderTwiceAndBelowTheEnd) {
  RecvQueue q("r", 1 << 20);
  EXPECT_EQ(q.push(data(1292, 1292)).new_bytes, 0u);
  EXPECT_EQ(q.push(data(2584, 1292)).new_bytes, 0u);
  EXPECT_EQ(q.push(data(1292, 1292)).new_bytes, 0u);  // twice: held once
  EXPECT_EQ(q.blocks().size(), 2u);
  // Filling the gap at 0 brings in both held blocks within the same push: 3 * 1292 = 3876.
  EXPECT_EQ(q.push(data(0, 1292)).new_bytes, 3876u);
  EXPECT_TRUE(q.blocks().empty());
  EXPECT_EQ(q.push(data(1292, 1292)).new_bytes, 0u);  // below the stream end: ignored
  EXPECT_EQ(q.stream_end(), 3876u);
  Bytes out(4000);
  ASSERT_EQ(q.read(out), 3876u);
  const SessionData whole = data(0, 3876);
  EXPECT_TRUE(std::equal(whole.payload.begin(), whole.payload.end(), out.begin()));
}

TEST(RecvQueue, WindowEdgesAndFinFaults) {
  RecvQueue q("r", 4096);
  // Beyond total read + capacity: refused, with or without Fin.
  EXPECT_EQ(q.push(data(4000, 97)).new_bytes, 0u);
  // 4000 + 97 = 4097 is one past the capacity, so the package is not even held as a block.
  EXPECT_TRUE(q.blocks().empty());
  auto fin_beyond = q.push(data(0, 4097, true));
  EXPECT_FALSE(fin_beyond.fin);
  EXPECT_FALSE(fin_beyond.corrupt);
  EXPECT_EQ(q.stream_end(), 0u);
  // The ring wraps: fill, read part, fill again.
  EXPECT_EQ(q.push(data(0, 4096)).new_bytes, 4096u);
  Bytes out(3000);
  ASSERT_EQ(q.read(out), 3000u);
  // After 3000 bytes are read, 1096 remain and the window ends at 3000 + 4096 = 7096, exactly
  // where this package ends. Its bytes go to the start of the ring, so the next read has to join
  // 1096 bytes from the ring's end with 3000 from its start.
  EXPECT_EQ(q.push(data(4096, 3000)).new_bytes, 3000u);
  Bytes rest(5000);
  ASSERT_EQ(q.read(rest), 4096u);
  const SessionData tail = data(3000, 4096);
  EXPECT_TRUE(std::equal(tail.payload.begin(), tail.payload.end(), rest.begin()));

  // An in-order Fin while a block beyond it is held cannot be right: reset, no assert.
  RecvQueue held("r", 1 << 20);
  (void)held.push(data(5000, 10));
  EXPECT_TRUE(held.push(data(0, 100, true)).corrupt);
  // A Fin arriving out of order before data already held beyond it: reset too.
  RecvQueue before("r", 1 << 20);
  (void)before.push(data(3000, 10));
  EXPECT_TRUE(before.push(data(1000, 100, true)).corrupt);
}

class ReaderTest : public ::testing::Test {
 protected:
  uint64_t now() const { return vesk_base::system_time_to_zarvy_time(clock_.system_now()); }
  // The waker keeps a reference to the flag, so the flag must be alive whenever the reader calls
  // it.
  Waker flag(bool& b) {
    return [&b] { b = true; };
  }
  // Members are initialised in declaration order, and reader_ is built from config_ and clock_, so
  // it must stay below them.
  vesk_base::testing::ManualClock clock_;
  StreamConfig config_;
  ReadProvider reader_{config_, "r", clock_};
  Batch batch_;
};

TEST_F(ReaderTest, ShortBlockAckedAtOnceFullBlockAtTheTick) {
  clock_.advance(milliseconds(1));
  (void)reader_.on_time_escape(now(), batch_);  // the creation's pending acknowledgement
  ASSERT_TRUE(has_ack(batch_));
  (void)reader_.touch_ack();
  batch_.clear();
  (void)reader_.on_package(data(0, 1292), batch_);
  EXPECT_FALSE(has_ack(batch_));
  clock_.advance(milliseconds(10));
  (void)reader_.on_time_escape(now(), batch_);
  EXPECT_TRUE(has_ack(batch_));
  EXPECT_EQ(reader_.touch_ack(), (std::pair<uint64_t, bool>{1292, false}));
  batch_.clear();
  (void)reader_.on_package(data(1292, 100), batch_);
  EXPECT_TRUE(has_ack(batch_));
}

TEST_F(ReaderTest, ReadWaitsForTimeoutOrDrainOrEnd) {
  (void)reader_.on_package(data(0, 1000), batch_);
  Bytes buf(4096);
  bool woken = false;
  EXPECT_FALSE(reader_.read(buf, flag(woken)).has_value());
  auto second = reader_.read(buf, nullptr);  // a second waiting read fails at once
  ASSERT_TRUE(second.has_value());
  // The outer value says the read is answered, the inner one whether it succeeded; here it is
  // answered with an error.
  EXPECT_FALSE(second->has_value());
  clock_.advance(milliseconds(200));
  (void)reader_.on_time_escape(now(), batch_);
  EXPECT_FALSE(woken);  // exactly the time-out is not past it
  clock_.advance(milliseconds(10));
  (void)reader_.on_time_escape(now(), batch_);
  EXPECT_TRUE(woken);
  // Waking hands over no bytes: the caller has to read again to get them.
  EXPECT_EQ(**reader_.read(buf, nullptr), 1000u);

  // A waiting read is woken once what it asked for is buffered.
  bool enough = false;
  EXPECT_FALSE(reader_.read(buf, flag(enough)).has_value());
  // The 1000 bytes before this were read, so three packages buffer 3876 bytes, still short of the
  // 4096 asked for; the fourth makes 5168.
  for (uint64_t pos = 1000; pos < 1000 + 3 * 1292; pos += 1292) (void)reader_.on_package(data(pos, 1292), batch_);
  EXPECT_FALSE(enough);
  (void)reader_.on_package(data(1000 + 3 * 1292, 1292), batch_);
  EXPECT_TRUE(enough);

  // More than the drain threshold buffered: a large read is answered at once.
  ReadProvider big(config_, "r", clock_);
  // The last package starts at 405 * 1292 = 523260, so 406 packages give 524552 bytes, just over
  // 524288.
  for (uint64_t p = 0; p <= 524288; p += 1292) (void)big.on_package(data(p, 1292), batch_);
  Bytes huge(1 << 20);
  auto r = big.read(huge, nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_GT(**r, 524288u);
}

TEST_F(ReaderTest, EmptyFinEndsTheStreamAndClosedReaderAnswersReset) {
  (void)reader_.on_package(data(0, 500), batch_);
  batch_.clear();
  (void)reader_.on_package(data(500, 0, true), batch_);
  EXPECT_TRUE(has_ack(batch_));
  EXPECT_EQ(reader_.touch_ack(), (std::pair<uint64_t, bool>{500, true}));
  Bytes buf(4096);
  EXPECT_EQ(**reader_.read(buf, nullptr), 500u);
  // Once the 500 bytes are drained, a successful read of zero bytes reports the end of the stream.
  EXPECT_EQ(**reader_.read(buf, nullptr), 0u);
  EXPECT_TRUE(reader_.is_closed());
  EXPECT_EQ(reader_.touch_ack(), (std::pair<uint64_t, bool>{500, true}));
  EXPECT_EQ(reader_.on_time_escape(now(), batch_).error().msg(), "read closed");

  batch_.clear();
  (void)reader_.on_package(data(400, 100), batch_);
  (void)reader_.on_package(data(0, 100), batch_);  // one acknowledgement per batch
  ASSERT_EQ(batch_.size(), 1u);
  EXPECT_EQ(batch_[0].flags, SessionData::kAck);
  (void)reader_.on_package(data(500, 1), batch_);
  // Position 500 is where the stream ended, so one more byte there contradicts the Fin and is
  // answered with a reset, unlike the repeats below it.
  ASSERT_EQ(batch_.size(), 2u);
  EXPECT_EQ(batch_[1].flags, SessionData::kReset);
}

TEST_F(ReaderTest, BreakAndCorruptFinFailReads) {
  bool woken = false;
  Bytes buf(10);
  EXPECT_FALSE(reader_.read(buf, flag(woken)).has_value());
  reader_.break_with_error();
  EXPECT_TRUE(woken);
  auto r = reader_.read(buf, nullptr);
  EXPECT_EQ(r->error().code(), ZarvyErrorCode::BrokenPipe);
  EXPECT_EQ(r->error().msg(), "stream broken");

  ReadProvider other(config_, "r", clock_);
  (void)other.on_package(data(3000, 10), batch_);
  batch_.clear();
  (void)other.on_package(data(0, 10, true), batch_);
  ASSERT_FALSE(batch_.empty());
  EXPECT_EQ(batch_.back().flags, SessionData::kReset);
  // The held block at 3000 lies beyond the end at 10 that the Fin declares, so reads fail too.
  EXPECT_FALSE(other.read(buf, nullptr)->has_value());
}

}  // namespace
}  // namespace vesk_wuq
