// The thread hand-over of the TCP way's jobs: what a finished job starts first runs on its thread,
// but only after the starter has returned; anything more, or anything started outside a
// hand-over, is left to a thread of its own.
#include "vesk_wuq/interface/tcp/hand_over.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vesk_wuq::interface_internal {
namespace {

TEST(TcpHandOver, FirstJobStartedTakesTheThreadAfterTheStarterReturnsAndHandsOnInTurn) {
  std::vector<std::string> order;
  const auto me = std::this_thread::get_id();
  std::thread::id ran_on;
  run_jobs_here([&] {
    order.push_back("job");
    hand_over([&] {
      EXPECT_TRUE(pass_on([&] {
        order.push_back("next");
        ran_on = std::this_thread::get_id();
        // The passed-on job finishes in its turn and hands on again.
        hand_over([&] { EXPECT_TRUE(pass_on([&] { order.push_back("third"); })); });
      }));
      EXPECT_FALSE(pass_on([] {})) << "a second job of one hand-over needs a thread of its own";
      order.push_back("starter returns");
    });
    order.push_back("job ends");
  });
  EXPECT_EQ(order, (std::vector<std::string>{"job", "starter returns", "job ends", "next", "third"}));
  EXPECT_EQ(ran_on, me);
}

TEST(TcpHandOver, NothingIsTakenOutsideAHandOverOrOffAJobsThread) {
  EXPECT_FALSE(pass_on([] {})) << "not on a job's thread";
  bool ran = false;
  run_jobs_here([&] {
    // A loop's own work (no hand-over) never gives its thread away.
    EXPECT_FALSE(pass_on([&] { ran = true; }));
  });
  EXPECT_FALSE(ran);
  hand_over([&] { EXPECT_FALSE(pass_on([&] { ran = true; })) << "a hand-over off a job's thread"; });
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vesk_wuq::interface_internal
