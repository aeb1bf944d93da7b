// The generators at their wrap: 0 means "none" on the wire and is never handed out.
#include "vesk_wuq/types/types.h"

#include <gtest/gtest.h>

#include <vector>

namespace vesk_wuq {
namespace {

TEST(GeneratorsTest, CountUpAndSkipZeroAtTheWrap) {
  struct Case {
    uint32_t seed;
    std::vector<uint32_t> temp_seqs;     // TempSeqGenerator(seed): the seed is the first value
    std::vector<uint32_t> increase_ids;  // IncreaseIdGenerator(seed): the first id is seed + 1
  } cases[] = {
      {5, {5, 6, 7}, {6, 7, 8}},
      {0xFFFFFFFEu, {0xFFFFFFFEu, 0xFFFFFFFFu, 1}, {0xFFFFFFFFu, 1, 2}},
      {0xFFFFFFFFu, {0xFFFFFFFFu, 1, 2}, {1, 2, 3}},
      {0, {1, 2, 3}, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    TempSeqGenerator seqs(c.seed);
    IncreaseIdGenerator ids(c.seed);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(seqs.generate().value, c.temp_seqs[i]);
      EXPECT_EQ(ids.generate().value, c.increase_ids[i]);
    }
  }
}

TEST(GeneratorsTest, SeededFromTheClockAndRandomlyNeverZero) {
  for (int i = 0; i < 100; ++i) {
    EXPECT_NE(TempSeqGenerator(vesk_base::real_clock()).generate().value, 0u);
    EXPECT_NE(IncreaseIdGenerator().generate().value, 0u);
  }
}

}  // namespace
}  // namespace vesk_wuq
