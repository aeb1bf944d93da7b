#include "vesk_wuq/ndn/chunk/cache/encode.h"

#include <gtest/gtest.h>

namespace vesk_wuq::ndn {
namespace {

using Ranges = std::vector<IndexRange>;

Ranges of(const std::deque<IndexRange>& d) { return Ranges(d.begin(), d.end()); }

TEST(IncomeIndexQueue, PushMergesAndReports) {
  struct Step {
    IndexRange push;
    PushIndexResult want;
    Ranges after;
  };
  IncomeIndexQueue q(3);
  for (const Step& s : {
           Step{{0, 1}, {true, false, false}, {{0, 1}}},
           Step{{2, 3}, {true, false, false}, {{0, 1}, {2, 3}}},
           Step{{1, 2}, {true, false, true}, {{0, 3}}},
           Step{{1, 2}, {true, true, true}, {{0, 3}}},
           Step{{3, 4}, {false, false, true}, {{0, 3}}},
       }) {
    EXPECT_EQ(q.push(s.push), s.want) << s.push.to_string();
    EXPECT_EQ(q.ranges(), s.after) << s.push.to_string();
  }

  // Inserting before, touching a start, and bridging several ranges at once.
  IncomeIndexQueue w(100);
  for (IndexRange r : {IndexRange{50, 51}, {10, 11}, {30, 31}, {9, 10}, {20, 21}, {11, 51}}) {
    (void)w.push(r);
  }
  EXPECT_EQ(w.ranges(), (Ranges{{9, 51}}));
  EXPECT_TRUE(w.try_push({50, 51}).exists);
  EXPECT_FALSE(w.try_push({51, 52}).exists);
  EXPECT_FALSE(w.try_push({100, 101}).valid);
  EXPECT_TRUE(w.contains(9) && w.contains(50) && !w.contains(51) && !w.contains(8));
}

TEST(IncomeIndexQueue, RequireGivesGapsAndHighestIndex) {
  IncomeIndexQueue q(8);
  (void)q.push({0, 2});
  (void)q.push({5, 6});
  struct Case {
    uint32_t ws, we;
    int32_t step;
    std::optional<RequiredIndex> want;
  };
  for (const Case& c : {
           Case{0, 8, 1416, RequiredIndex{5, {{2, 5}, {6, 8}}}},
           Case{0, 8, -1416, RequiredIndex{0, {{2, 5}, {6, 8}}}},
           Case{3, 5, 1416, RequiredIndex{5, {{3, 5}}}},  // the highest index is the queue's
           Case{0, 2, 1416, std::nullopt},
           Case{5, 6, 1416, std::nullopt},
           Case{6, 6, 1416, std::nullopt},
       }) {
    EXPECT_EQ(q.require(c.ws, c.we, c.step), c.want) << c.ws << ".." << c.we;
  }
  IncomeIndexQueue empty(4);
  EXPECT_EQ(empty.require(0, 4, 1416), (RequiredIndex{std::nullopt, {{0, 4}}}));
  IncomeIndexQueue none(0);
  EXPECT_EQ(none.require(0, 0, 1416), std::nullopt);
  (void)q.push({0, 8});
  EXPECT_EQ(q.require(0, 3, 1416), std::nullopt);
}

TEST(OutcomeIndexQueue, SendsInOrderAndResets) {
  OutcomeIndexQueue fwd(1416, 2, 5);
  OutcomeIndexQueue back(-1416, 2, 5);
  EXPECT_FALSE(fwd.reset());
  std::vector<uint32_t> sent_fwd, sent_back;
  while (auto i = fwd.next_index()) {
    sent_fwd.push_back(*i);
    EXPECT_TRUE(fwd.pop_next());
  }
  while (auto i = back.next_index()) {
    sent_back.push_back(*i);
    EXPECT_TRUE(back.pop_next());
  }
  EXPECT_EQ(sent_fwd, (std::vector<uint32_t>{2, 3, 4}));
  EXPECT_EQ(sent_back, (std::vector<uint32_t>{4, 3, 2}));
  EXPECT_FALSE(fwd.pop_next());
  EXPECT_TRUE(fwd.reset());
  EXPECT_EQ(of(fwd.ranges()), (Ranges{{2, 5}}));
}

TEST(OutcomeIndexQueue, MergeRebuildsPending) {
  struct Case {
    Ranges pending;  // what the queue holds before, built by popping a whole window
    std::optional<uint32_t> max_index;
    Ranges lost;
    bool changed;
    Ranges after;
  };
  for (const Case& c : {
           Case{{}, 99, {{3, 5}}, false, {{3, 5}}},
           Case{{{10, 20}}, 99, {{3, 5}}, true, {{10, 20}, {3, 5}}},
           Case{{{10, 20}}, 99, {{8, 10}}, true, {{8, 20}}},
           Case{{{10, 20}}, 99, {{8, 12}}, true, {{8, 20}}},
           Case{{{10, 20}}, 99, {{12, 14}}, false, {{10, 20}}},
           Case{{{10, 20}, {30, 40}}, 99, {{15, 35}}, true, {{10, 40}}},
           // The part of the window past the highest index the downloader reached.
           Case{{}, 49, {{3, 5}}, false, {{3, 5}, {50, 100}}},
           // Lost ranges outside the window are cut or dropped.
           Case{{}, 99, {{90, 200}, {300, 400}, {7, 7}}, false, {{90, 100}}},
       }) {
    OutcomeIndexQueue q(1416, 0, 100);
    // Empty the queue, then merge the wanted pending ranges in.
    while (q.pop_next()) {
    }
    (void)q.merge(99, c.pending);
    ASSERT_EQ(of(q.ranges()), c.pending);
    EXPECT_EQ(q.merge(c.max_index, c.lost), c.changed);
    EXPECT_EQ(of(q.ranges()), c.after);
  }
  OutcomeIndexQueue back(-1416, 0, 100);
  while (back.pop_next()) {
  }
  (void)back.merge(60, {{70, 72}});
  EXPECT_EQ(of(back.ranges()), (Ranges{{70, 72}, {0, 60}}));
  EXPECT_EQ(back.next_index(), 59u);
}

}  // namespace
}  // namespace vesk_wuq::ndn
