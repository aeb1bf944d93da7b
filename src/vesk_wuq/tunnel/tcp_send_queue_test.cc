// The TCP tunnel's send queue on its own: pieces made in place into the ring, lent to the
// consumer as runs of frames and given back, the wake an idle consumer relies on, and the close.
#include "vesk_wuq/tunnel/tcp_send_queue.h"

#include <gtest/gtest.h>

#include <array>

#include "vesk_wuq/testing/tcp_send_pump.h"

namespace vesk_wuq::tcp {
namespace {

using Pieces = std::vector<std::pair<uint16_t, uint8_t>>;
using vesk_wuq::testing::piece_maker;

size_t fill(SendQueue& q, Pieces pieces) {
  const size_t n = pieces.size();
  return q.fill_pieces(n, piece_maker(std::move(pieces)));
}

Bytes frame(uint16_t n, uint8_t fill) {
  Bytes f{uint8_t(n >> 8), uint8_t(n)};
  f.insert(f.end(), n, fill);
  return f;
}

Bytes joined(std::initializer_list<Bytes> frames) {
  Bytes b;
  for (const Bytes& f : frames) b.insert(b.end(), f.begin(), f.end());
  return b;
}

Bytes bytes(MutByteSpan s) { return Bytes(s.begin(), s.end()); }

// The consumer's way through `n` slots: lent, then given back.
void drain(SendQueue& q, size_t n) {
  std::array<MutByteSpan, 8> runs;
  ASSERT_EQ(q.lend_frames(runs, n).slots, n);
  q.release_frames(n);
}

// Slots lent in place: frames of whole slots make one run, a short piece's tail or the ring's
// end starts another; what is lent stays as it was while the filler fills the rest of the ring,
// and goes back only when released, which tells of the drain to half once.
TEST(TcpSendQueueTest, LentSlotsStayInPlaceUntilReleased) {
  SendQueue q(100, 6);
  std::array<MutByteSpan, 8> runs;
  EXPECT_EQ(q.lend_frames(runs, 8).slots, 0u) << "an empty ring lends nothing";
  ASSERT_EQ(fill(q, {{1470, 1}, {1470, 2}, {1470, 3}, {1470, 4}}), 4u);
  drain(q, 3);
  // Head at slot 3 of 6: three slots to the ring's end, then it wraps.
  ASSERT_EQ(fill(q, {{9, 5}, {1470, 6}, {1470, 7}, {1470, 8}}), 4u);
  ASSERT_EQ(q.piece_slots(), 5u);

  const SendQueue::Lent l = q.lend_frames(runs, 4);
  ASSERT_EQ(l.slots, 4u) << "no more than asked";
  ASSERT_EQ(l.runs, 3u);
  EXPECT_FALSE(l.signal);
  EXPECT_EQ(bytes(runs[0]), joined({frame(1470, 4), frame(9, 5)})) << "a whole slot's frame runs on into the next";
  EXPECT_EQ(bytes(runs[1]), frame(1470, 6)) << "a short piece's tail ends a run";
  EXPECT_EQ(bytes(runs[2]), frame(1470, 7)) << "and so does the ring's end";
  EXPECT_EQ(q.piece_slots(), 5u) << "lent slots still count as queued";
  ASSERT_EQ(fill(q, {{1470, 9}, {1470, 10}}), 1u) << "the free slot behind them fills, never a lent one";
  EXPECT_EQ(bytes(runs[0]), joined({frame(1470, 4), frame(9, 5)}));
  EXPECT_EQ(bytes(runs[2]), frame(1470, 7));

  EXPECT_TRUE(q.release_frames(l.slots)) << "6 to 2 of 6 slots: drained to half";
  EXPECT_EQ(q.piece_slots(), 2u);
  ASSERT_EQ(q.lend_frames(runs, 8).slots, 2u);
  EXPECT_EQ(bytes(runs[0]), joined({frame(1470, 8), frame(1470, 9)}));
  EXPECT_FALSE(q.release_frames(2)) << "told once per draining";
  EXPECT_EQ(q.piece_slots(), 0u);

  // An entry waiting ends the lend after its first slot: the entry goes next.
  ASSERT_EQ(fill(q, {{1470, 1}, {1470, 2}}), 2u);
  ASSERT_TRUE(q.push(SignalElem{SignalElem::DiscardPieces{0}}).has_value());
  const SendQueue::Lent s = q.lend_frames(runs, 8);
  EXPECT_EQ(s.slots, 1u);
  EXPECT_TRUE(s.signal);
  // Room for one run: the lend ends where a second would begin (here, at the ring's end).
  EXPECT_FALSE(q.release_frames(1));
  ASSERT_EQ(fill(q, {{1470, 3}, {1470, 4}}), 2u);
  ASSERT_TRUE(q.try_next()->entry.has_value());
  const SendQueue::Lent r = q.lend_frames(std::span<MutByteSpan>(runs).first(1), 8);
  EXPECT_EQ(r.slots, 2u);
  EXPECT_EQ(r.runs, 1u);
  EXPECT_EQ(bytes(runs[0]), joined({frame(1470, 2), frame(1470, 3)}));
}

// Pieces made in place: each slot given whole to the maker, the run joining the ring only when
// the maker is done with it (a second fill meanwhile gets none), and the fill ending at the room
// left, at a maker with nothing more, or at a slot it leaves invalid.
TEST(TcpSendQueueTest, PiecesFilledInPlaceJoinTheRingWhenMade) {
  SendQueue q(100, 4);
  struct Case {
    std::vector<uint16_t> lens;  // what the maker writes, in turn; 0: nothing more
    size_t max;
    size_t joined;
  };
  const Case cases[] = {
      {{5, 1470, 0, 9}, 4, 2},  // ends where the maker has nothing more
      {{1, 2, 3}, 2, 2},        // and at the most asked
      {{7, 0xFFFF, 8}, 4, 1},   // and at a slot left invalid, unused
      {{7, 1471, 8}, 4, 1},     // one byte over a piece too
      {{4, 4, 4, 4, 4}, 8, 4},  // and at the room left
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.lens));
    size_t asked = 0;
    size_t second_fill = 99;
    size_t queued_while_making = 99;
    const size_t n = q.fill_pieces(c.max, [&](MutByteSpan s) -> size_t {
      EXPECT_EQ(s.size(), kPieceSlotLen);
      if (asked == 0) {
        second_fill = fill(q, {{1, 1}});
        queued_while_making = q.piece_slots();
      }
      const uint16_t len = c.lens[asked];
      s[0] = uint8_t(len >> 8);
      s[1] = uint8_t(len);
      for (size_t i = 0; i < std::min<size_t>(len, kPieceSlotLen - 2); ++i) s[2 + i] = uint8_t(asked + 1);
      ++asked;
      return len;
    });
    EXPECT_EQ(n, c.joined);
    EXPECT_EQ(second_fill, 0u) << "one filler at a time";
    EXPECT_EQ(queued_while_making, 0u) << "made slots join only once the maker is done";
    ASSERT_EQ(q.piece_slots(), c.joined);
    std::array<MutByteSpan, 8> runs;
    const SendQueue::Lent l = q.lend_frames(runs, 8);
    ASSERT_EQ(l.slots, c.joined);
    Bytes lent, want;
    for (size_t k = 0; k < l.runs; ++k) lent.insert(lent.end(), runs[k].begin(), runs[k].end());
    for (size_t k = 0; k < c.joined; ++k) {
      const Bytes f = frame(c.lens[k], uint8_t(k + 1));
      want.insert(want.end(), f.begin(), f.end());
    }
    EXPECT_EQ(lent, want);
    q.release_frames(l.slots);
  }
}

// The wake an idle consumer waits for comes with every entry, with pieces in an empty ring and
// with the close, not for pieces behind pieces still queued. Closed, the queue takes nothing
// more, gives the entries still queued, then ends, the pieces unsent.
TEST(TcpSendQueueTest, WakesAnIdleConsumerAndDrainsItsEntriesOnClose) {
  SendQueue q(2, 4);
  int wakes = 0;
  q.set_wake([&] { ++wakes; });
  ASSERT_EQ(fill(q, {{1, 1}}), 1u);
  EXPECT_EQ(wakes, 1) << "pieces into an empty ring";
  ASSERT_EQ(fill(q, {{1, 2}}), 1u);
  EXPECT_EQ(wakes, 1) << "the consumer has pieces to write already";
  ASSERT_TRUE(q.push(SignalElem{protocol::DynamicPackage(protocol::PingTunnel{})}).has_value());
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(q.fill_pieces(1, [](MutByteSpan) -> size_t { return 0; }), 0u);
  EXPECT_EQ(wakes, 2) << "nothing made, nothing to wake for";

  q.close();
  EXPECT_EQ(wakes, 3);
  EXPECT_EQ(fill(q, {{1, 3}}), 0u);
  EXPECT_EQ(q.push(SignalElem{SignalElem::RawData{Bytes(3, 0)}}).error().to_string(),
            ZarvyError(ZarvyErrorCode::Pending, "full").to_string());
  auto next = q.try_next();
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->entry.has_value()) << "what was queued before the close still goes";
  next = q.try_next();
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().msg(), "send queue closed");
}

}  // namespace
}  // namespace vesk_wuq::tcp
