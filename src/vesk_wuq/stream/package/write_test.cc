#include "vesk_wuq/stream/package/write.h"

#include <gtest/gtest.h>

#include "vesk_base/base/time.h"
#include "vesk_base/testing/manual_clock.h"

namespace vesk_wuq {
namespace {

using protocol::SessionData;
using std::chrono::milliseconds;

class WriterTest : public ::testing::Test {
 protected:
  uint64_t now() const { return vesk_base::system_time_to_zarvy_time(clock_.system_now()); }
  SessionData ack(uint64_t pos, bool fin_ack = false) const {
    SessionData d;
    d.flags = SessionData::kAck | (fin_ack ? SessionData::kFinAck : 0);
    d.ack_stream_pos = pos;
    d.send_time = now();
    return d;
  }
  Waker flag(bool& b) {
    return [&b] { b = true; };
  }

  vesk_base::testing::ManualClock clock_;
  StreamConfig config_;
  WriteProvider writer_{config_, "w", clock_, 100};
  Batch batch_;
};

TEST_F(WriterTest, SmallWriteWaitsForTheTickAndIsTheFirstProbe) {
  auto empty = writer_.write(ByteSpan(), nullptr, batch_);  // nothing to wait for
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ(**empty, 0u);
  bool woken = false;
  auto r = writer_.write(Bytes(10, 1), flag(woken), batch_);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, 10u);
  EXPECT_TRUE(batch_.empty());
  clock_.advance(milliseconds(10));
  EXPECT_EQ(writer_.on_time_escape(now(), batch_).kind, WriteProvider::Escape::Running);
  ASSERT_EQ(batch_.size(), 1u);
  EXPECT_EQ(batch_[0].payload.size(), 10u);
  EXPECT_TRUE(batch_[0].flags & SessionData::kPackageId);
  EXPECT_EQ(batch_[0].id_part->package_id.value, 101u);
}

TEST_F(WriterTest, FullQueueWakesBelowHalfAndFlushWaitsForEmpty) {
  Bytes big(config_.send_buffer + 100, 7);
  auto r = writer_.write(big, nullptr, batch_);
  ASSERT_EQ(**r, config_.send_buffer);
  bool write_woken = false, flush_woken = false;
  EXPECT_FALSE(writer_.write(Bytes(1, 1), flag(write_woken), batch_).has_value());
  // A second waiting writer fails at once instead of hanging.
  auto second = writer_.write(Bytes(1, 1), nullptr, batch_);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  EXPECT_FALSE(writer_.flush(flag(flush_woken)).has_value());

  // Everything acknowledged up to just above 262,144 queued: no wake yet; below it: woken.
  const uint64_t half = 262144;
  const uint64_t keep_above = ((config_.send_buffer - half) / 1292) * 1292;
  (void)writer_.on_package(ack(keep_above), batch_);
  EXPECT_GE(writer_.queued(), half);
  EXPECT_FALSE(write_woken);
  (void)writer_.on_package(ack(keep_above + 1292), batch_);
  EXPECT_LT(writer_.queued(), half);
  EXPECT_TRUE(write_woken);
  EXPECT_FALSE(flush_woken);
  // The tail sat in the Nagle buffer until the tick cut it into a block.
  clock_.advance(milliseconds(10));
  (void)writer_.on_time_escape(now(), batch_);
  (void)writer_.on_package(ack(config_.send_buffer), batch_);
  EXPECT_TRUE(flush_woken);
  EXPECT_TRUE(writer_.flush(nullptr).has_value());
}

TEST_F(WriterTest, ClosePendsUntilFinAckAndRefusesLaterWrites) {
  (void)writer_.write(Bytes(1292, 1), nullptr, batch_);
  bool first = false, second = false;
  EXPECT_FALSE(writer_.close(flag(first), batch_).has_value());
  EXPECT_FALSE(writer_.close(flag(second), batch_).has_value());
  // Bytes written after the Fin would be lost: refused.
  auto w = writer_.write(Bytes(5, 1), nullptr, batch_);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->error().code(), ZarvyErrorCode::BrokenPipe);
  EXPECT_EQ(w->error().msg(), "write closed");
  EXPECT_EQ(writer_.flush(nullptr)->error().code(), ZarvyErrorCode::BrokenPipe);

  (void)writer_.on_package(ack(1292), batch_);  // data only, no FinAck
  EXPECT_FALSE(first);
  (void)writer_.on_package(ack(1292, true), batch_);
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);  // a second closer is never stranded
  EXPECT_TRUE(writer_.is_closed());
  EXPECT_TRUE(writer_.close(nullptr, batch_)->has_value());
  EXPECT_EQ(writer_.on_time_escape(now(), batch_).kind, WriteProvider::Escape::Closed);
  EXPECT_EQ(writer_.rate(), 0u);
}

TEST_F(WriterTest, ProbeAnswerFeedsOneSampleAndIsNotAnAck) {
  (void)writer_.write(Bytes(1292 * 3, 1), nullptr, batch_);
  ASSERT_EQ(batch_.size(), 3u);
  const uint32_t id = batch_[0].id_part->package_id.value;
  clock_.advance(milliseconds(40));
  SessionData answer;
  answer.flags = SessionData::kAckPackageId;
  answer.id_part = protocol::SessionDataPackageIdPart{IncreaseId(id), 0};
  answer.ack_stream_pos = 1292 * 3;  // not processed
  EXPECT_EQ(writer_.on_package(answer, batch_), OnPackageResult::Handled);
  // The sample is the answer's 40 ms and the tick the remote may hold a full block's
  // acknowledgement: srtt 50 ms, RTO 50 + max(2 × 50, 200) ms.
  EXPECT_EQ(writer_.rto(), milliseconds(250));
  EXPECT_EQ(writer_.queued(), 1292u * 3);
  // An unknown id is ignored.
  answer.id_part->package_id = IncreaseId(id + 77);
  EXPECT_EQ(writer_.on_package(answer, batch_), OnPackageResult::Handled);
  EXPECT_EQ(writer_.rto(), milliseconds(250));

  // The remote's probe is answered with the same id.
  batch_.clear();
  SessionData probe;
  probe.flags = SessionData::kPackageId | SessionData::kAck;
  probe.id_part = protocol::SessionDataPackageIdPart{IncreaseId(9), 0};
  EXPECT_EQ(writer_.on_package(probe, batch_), OnPackageResult::Continue);
  ASSERT_EQ(batch_.size(), 1u);
  EXPECT_EQ(batch_[0].flags, SessionData::kAckPackageId);
  EXPECT_EQ(batch_[0].id_part->package_id.value, 9u);
}

TEST_F(WriterTest, OverdueFlightDoublesRtoThenBreaksAfterSilence) {
  (void)writer_.write(Bytes(1292 * 2, 1), nullptr, batch_);
  batch_.clear();
  // Everything in flight overdue, the remote heard from within the break time-out.
  clock_.advance(milliseconds(1001));
  EXPECT_EQ(writer_.on_time_escape(now(), batch_).kind, WriteProvider::Escape::Running);
  EXPECT_EQ(writer_.rto(), milliseconds(2000));
  EXPECT_EQ(batch_.size(), 2u);  // sent again in the same step
  bool woken = false;
  (void)writer_.flush(flag(woken));
  const auto start = clock_.now();
  for (int i = 0; i < 100 && !writer_.is_closed(); ++i) {
    clock_.advance(milliseconds(5000));
    batch_.clear();
    auto r = writer_.on_time_escape(now(), batch_);
    if (r.kind == WriteProvider::Escape::Break) {
      EXPECT_EQ(r.error.msg(), "write break");
      break;
    }
  }
  EXPECT_TRUE(writer_.is_closed());
  EXPECT_TRUE(woken);
  EXPECT_GT(clock_.now() - start, std::chrono::seconds(59));
}

TEST_F(WriterTest, PartlyOverdueFlightIsALossNotASilence) {
  (void)writer_.write(Bytes(1292, 1), nullptr, batch_);
  clock_.advance(milliseconds(500));
  (void)writer_.write(Bytes(1292, 2), nullptr, batch_);
  ASSERT_EQ(batch_.size(), 2u);
  batch_.clear();
  clock_.advance(milliseconds(600));  // the first block is overdue, the second not
  EXPECT_EQ(writer_.on_time_escape(now(), batch_).kind, WriteProvider::Escape::Running);
  EXPECT_EQ(writer_.rto(), milliseconds(1000));  // no doubling: the remote still answers
  ASSERT_EQ(batch_.size(), 1u);
  EXPECT_EQ(batch_[0].stream_pos, 0u);
}

// Blocks sent at different times are overdue at different ticks: a remote that went silent
// still breaks the writer once the break time-out has passed since it was last heard.
TEST_F(WriterTest, SilenceBreaksAFlightThatIsNeverOverdueAllAtOnce) {
  (void)writer_.write(Bytes(1292, 1), nullptr, batch_);
  clock_.advance(milliseconds(500));
  (void)writer_.write(Bytes(1292, 2), nullptr, batch_);  // last activity
  const auto heard = clock_.now();
  std::optional<WriteProvider::EscapeResult> end;
  for (int i = 0; i < 20000 && !end; ++i) {
    clock_.advance(milliseconds(10));
    batch_.clear();
    auto r = writer_.on_time_escape(now(), batch_);
    if (r.kind != WriteProvider::Escape::Running) end = r;
  }
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, WriteProvider::Escape::Break);
  EXPECT_EQ(end->error.msg(), "write break");
  EXPECT_GT(clock_.now() - heard, config_.package.break_timeout);
  EXPECT_LT(clock_.now() - heard, config_.package.break_timeout + std::chrono::seconds(1));
}

TEST_F(WriterTest, ResetWakesEveryWaiter) {
  (void)writer_.write(Bytes(config_.send_buffer, 1), nullptr, batch_);
  bool w = false, f = false, c = false;
  EXPECT_FALSE(writer_.write(Bytes(1, 1), flag(w), batch_).has_value());
  EXPECT_FALSE(writer_.flush(flag(f)).has_value());
  writer_.reset();
  EXPECT_TRUE(w && f);
  EXPECT_TRUE(writer_.close(flag(c), batch_)->has_value());
  EXPECT_EQ(writer_.write(Bytes(1, 1), nullptr, batch_)->error().msg(), "write closed");
}

}  // namespace
}  // namespace vesk_wuq
