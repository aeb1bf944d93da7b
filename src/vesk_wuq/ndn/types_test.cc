/*
 * Table-driven tests that pin down how a ChunkCodecDesc is completed from a chunk's length, when
 * one description can serve another, and which descriptions and pieces the validators accept. The
 * three tests share no state. Each walks a list of cases and prints the failing description, so a
 * new rule usually needs just one more row. The expected values rest on a piece size of 1416
 * bytes, which fill_values also supplies when a Stream gives no step.
 */
#include "vesk_wuq/ndn/types.h"

#include <gtest/gtest.h>

#include "vesk_wuq/testing/ndn_fakes.h"

namespace vesk_wuq::ndn {
namespace {

using testing::chunk_of_len;
using Opt = std::optional<uint32_t>;
using OptStep = std::optional<int32_t>;

// The piece count is the length divided by the step's magnitude, rounded up: 1416 bytes make 1
// piece, 1417 make 2, and 0 bytes make the empty range 0 to 0. A negative step keeps its sign in
// the result, so 2500 bytes at -1000 give 3 pieces.
TEST(ChunkCodecDesc, FillValues) {
  struct Case {
    uint32_t len;
    OptStep step;
    ChunkCodecDesc want;
  };
  // In the last row, rounding up in 32 bits by adding 1415 to 0xFFFFFFFF would wrap to 1414, and
  // dividing that by 1416 would give 0 pieces.
  for (const Case& c : {
           Case{1416, {}, ChunkCodecDesc::stream(0, 1, 1416)},
           Case{1417, {}, ChunkCodecDesc::stream(0, 2, 1416)},
           Case{0, {}, ChunkCodecDesc::stream(0, 0, 1416)},
           Case{2500, -1000, ChunkCodecDesc::stream(0, 3, -1000)},
           // A length near 4 GiB must not wrap the piece count.
           Case{0xFFFFFFFFu, {}, ChunkCodecDesc::stream(0, piece_count(0xFFFFFFFFu), 1416)},
       }) {
    auto got = ChunkCodecDesc::stream(std::nullopt, std::nullopt, c.step).fill_values(chunk_of_len(c.len));
    // The result is dereferenced below, so a refusal has to end the test here.
    ASSERT_TRUE(got.has_value()) << c.len;
    EXPECT_EQ(*got, c.want) << c.len << " " << got->to_string();
  }
  // Present values stay as given; Unknown stays Unknown.
  EXPECT_EQ(*ChunkCodecDesc::stream(2, 5, {}).fill_values(chunk_of_len(99999)),
            ChunkCodecDesc::stream(2, 5, 1416));
  // Unknown has no range to complete, so the chunk's length has no effect on it.
  EXPECT_EQ(*ChunkCodecDesc::unknown().fill_values(chunk_of_len(5)), ChunkCodecDesc::unknown());

  // Descriptions without a piece size, and Raptor, are refused, never divided by.
  struct Bad {
    ChunkCodecDesc desc;
    ZarvyErrorCode code;
  };
  // INT32_MIN is refused along with 0 because its magnitude, 2147483648, does not fit in an
  // int32_t. Raptor gets a different code, NotSupport, so a caller can tell an unsupported kind
  // from a bad value.
  for (const Bad& b : {Bad{ChunkCodecDesc::stream({}, {}, 0), ZarvyErrorCode::InvalidParam},
                       Bad{ChunkCodecDesc::stream({}, {}, INT32_MIN), ZarvyErrorCode::InvalidParam},
                       Bad{ChunkCodecDesc{ChunkCodecDesc::Kind::Raptor, {}, {}, {}},
                           ZarvyErrorCode::NotSupport}}) {
    auto got = b.desc.fill_values(chunk_of_len(5000));
    ASSERT_FALSE(got.has_value()) << b.desc.to_string();
    EXPECT_EQ(got.error().code(), b.code);
  }
}

// The asked range must lie inside the offered one, and the steps must have the same sign, with the
// asked magnitude no larger than the offered. Against 0 to 10 at 1416, the request 2 to 10 at 1000
// passes, while an end of 11, a step of 2000 or a step of -1416 fails. A value absent on either
// side sets no limit, and Unknown on either side matches.
TEST(ChunkCodecDesc, SupportDesc) {
  const auto source = ChunkCodecDesc::stream(0, 10, 1416);
  const auto raptor = ChunkCodecDesc{ChunkCodecDesc::Kind::Raptor, 0, 10, 1416};
  struct Case {
    ChunkCodecDesc offered;
    ChunkCodecDesc asked;
    bool want;
  };
  for (const Case& c : {
           Case{source, ChunkCodecDesc::stream(2, 10, 1000), true},
           Case{source, ChunkCodecDesc::stream(2, 11, 1416), false},
           Case{source, ChunkCodecDesc::stream(0, 10, 2000), false},
           Case{source, ChunkCodecDesc::stream(0, 10, -1416), false},
           Case{source, ChunkCodecDesc::unknown(), true},
           Case{source, raptor, false},
           Case{ChunkCodecDesc::stream(3, {}, {}), ChunkCodecDesc::stream(2, 10, 1416), false},
           Case{ChunkCodecDesc::stream(), ChunkCodecDesc::stream(7, 90, -1416), true},
           Case{ChunkCodecDesc::unknown(), raptor, true},
           // A download asks with an unfilled Stream: any Stream source whose present values
           // allow it serves it.
           Case{ChunkCodecDesc::stream(), ChunkCodecDesc::stream(), true},
           Case{source, ChunkCodecDesc::stream(), true},
           Case{ChunkCodecDesc::stream(0, 10, -1416), ChunkCodecDesc::stream({}, {}, 1416), false},
           Case{source, ChunkCodecDesc::stream({}, 11, {}), false},
       }) {
    auto got = c.offered.support_desc(c.asked);
    // "Cannot serve" is a successful result holding false, so the presence of a value is asserted
    // separately from the answer.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want) << c.offered.to_string() << " for " << c.asked.to_string();
  }
  // Raptor as the asked kind above yields a plain false from a Stream source, but as the offered
  // kind it is an error.
  auto refused = raptor.support_desc(source);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), ZarvyErrorCode::NotSupport);
  // Steps at the edge of 32 bits compare without overflow.
  EXPECT_FALSE(*ChunkCodecDesc::stream({}, {}, INT32_MAX).support_desc(
      ChunkCodecDesc::stream({}, {}, INT32_MIN)));
}

TEST(ChunkCodecDesc, ValidatorsRefuseWhatTheCacheCannotServe) {
  // The length is 4249, so valid piece indexes run from 0 to 3.
  const ChunkId chunk = chunk_of_len(1416 * 3 + 1);  // 4 pieces, the last of 1 byte
  struct DescCase {
    ChunkCodecDesc desc;
    bool ok;
  };
  // The end is exclusive and may equal the piece count, and an empty range such as 4 to 4 is
  // accepted. A step must be 1416 or -1416: 1000 is refused here although support_desc lets a
  // source serve it. All values must be present.
  for (const DescCase& c : {
           DescCase{ChunkCodecDesc::stream(0, 4, 1416), true},
           DescCase{ChunkCodecDesc::stream(4, 4, -1416), true},
           DescCase{ChunkCodecDesc::stream(0, 5, 1416), false},
           DescCase{ChunkCodecDesc::stream(3, 2, 1416), false},
           DescCase{ChunkCodecDesc::stream(0, 4, 1000), false},
           DescCase{ChunkCodecDesc::stream(0, 4, INT32_MIN), false},
           DescCase{ChunkCodecDesc::stream(0, {}, 1416), false},
           DescCase{ChunkCodecDesc::unknown(), false},
       }) {
    auto r = validate_stream_desc(c.desc, chunk);
    EXPECT_EQ(r.has_value(), c.ok) << c.desc.to_string();
    if (!r.has_value()) {
      EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidParam);
    }
  }
  struct PieceCase {
    PieceDesc desc;
    size_t len;
    bool ok;
  };
  // The length must match the piece exactly: 1416 bytes for pieces 0 to 2 and 1 byte for piece 3.
  // Index 4 is past the end, so it is refused even with a length of 0.
  for (const PieceCase& c : {
           PieceCase{PieceDesc::range(0, 1416), 1416, true},
           PieceCase{PieceDesc::range(3, 1416), 1, true},
           PieceCase{PieceDesc::range(3, 1416), 1416, false},
           PieceCase{PieceDesc::range(2, 1416), 1415, false},
           PieceCase{PieceDesc::range(4, 1416), 0, false},
           PieceCase{PieceDesc::range(0, 0), 0, false},
           PieceCase{PieceDesc{PieceDesc::Kind::Raptor, 0, 1416}, 1416, false},
       }) {
    auto r = validate_piece(c.desc, c.len, chunk);
    EXPECT_EQ(r.has_value(), c.ok) << c.desc.to_string() << " len " << c.len;
  }
}

}  // namespace
}  // namespace vesk_wuq::ndn
