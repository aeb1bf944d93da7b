// The TCP way's job threads: reused up to their cap, never a queue behind a blocked job, idle ones
// ending, and a closed group running nothing more.
#include "vesk_wuq/interface/tcp/job_pool.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "vesk_base/testing/eventually.h"

namespace vesk_wuq::interface_internal {
namespace {

using namespace std::chrono_literals;
using vesk_base::testing::eventually;

TEST(TcpJobPool, JobsInARowStartNoMoreThreadsThanTheCap) {
  auto pool = std::make_shared<JobPool>(2, 60s);
  JobGroup group(pool);
  for (int i = 0; i < 100; ++i) {
    std::promise<void> ran;
    ASSERT_TRUE(group.run([&] { ran.set_value(); }, [] { ADD_FAILURE() << "dropped"; }));
    ran.get_future().get();
  }
  EXPECT_LE(pool->threads_started(), 2u);
}

TEST(TcpJobPool, BlockedJobsBeyondTheCapStillRunTogether) {
  auto pool = std::make_shared<JobPool>(2, 60s);
  JobGroup group(pool);
  constexpr int kJobs = 6;
  std::atomic<int> started{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(group.run([&, released] { started.fetch_add(1); released.wait(); }, [] {}));
  }
  // Every job is blocked until all of them run: a queue behind the first two would never get here.
  EXPECT_TRUE(eventually([&] { return started.load() == kJobs; }));
  EXPECT_EQ(pool->threads_started(), 2u);
  release.set_value();
  group.close();
}

TEST(TcpJobPool, IdleThreadsEndAndTheLastHolderJoinsTheRest) {
  auto pool = std::make_shared<JobPool>(4, 1ms);
  {
    JobGroup group(pool);
    std::promise<void> ran;
    ASSERT_TRUE(group.run([&] { ran.set_value(); }, [] {}));
    ran.get_future().get();
  }
  EXPECT_TRUE(eventually([&] { return pool->threads_alive() == 0; }));

  auto long_lived = std::make_shared<JobPool>(4, 60s);
  std::atomic<bool> finished{false};
  std::promise<void> entered;
  long_lived->run([&] {
    entered.set_value();
    std::this_thread::sleep_for(20ms);
    finished.store(true);
  });
  entered.get_future().get();
  long_lived.reset();  // waits for the running job and its thread
  EXPECT_TRUE(finished.load());
}

TEST(TcpJobPool, NoJobOfAClosedGroupStartsAndEveryOneIsAccountedFor) {
  auto pool = std::make_shared<JobPool>(2, 60s);
  JobGroup group(pool);
  constexpr int kJobs = 300;
  std::atomic<int> ran{0}, dropped{0}, in_body{0}, late{0};
  std::atomic<bool> closed{false};
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(group.run(
        [&] {
          in_body.fetch_add(1);
          if (closed.load()) late.fetch_add(1);
          std::this_thread::yield();
          ran.fetch_add(1);
          in_body.fetch_sub(1);
        },
        [&] { dropped.fetch_add(1); }));
    if (i == kJobs / 2) {
      group.close();
      closed.store(true);
      EXPECT_EQ(in_body.load(), 0) << "a job still ran after the close returned";
    }
  }
  EXPECT_TRUE(eventually([&] { return ran.load() + dropped.load() == kJobs; }));
  EXPECT_EQ(late.load(), 0);
  EXPECT_GE(dropped.load(), kJobs / 2 - 1) << "jobs run after the close was asked for";
}

TEST(TcpJobPool, AGroupClosedFromItsOwnJobDoesNotWaitOnIt) {
  auto pool = std::make_shared<JobPool>(2, 60s);
  auto group = std::make_shared<JobGroup>(pool);
  std::promise<void> done;
  ASSERT_TRUE(group->run(
      [&] {
        group->close();
        done.set_value();
      },
      [] {}));
  EXPECT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
}

ino_t net_of_this_thread() {
  struct stat st {};
  return ::stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

// A socket is made in its thread's network namespace: a job asked from a thread in another
// namespace than the pool's threads runs in the asker's, not on a pool thread made elsewhere.
TEST(TcpJobPool, AJobRunsInTheNetworkNamespaceOfTheThreadThatAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  auto pool = std::make_shared<JobPool>(2, 60s);
  JobGroup group(pool);
  std::promise<void> warm;  // a pool thread, in this thread's namespace
  ASSERT_TRUE(group.run([&] { warm.set_value(); }, [] {}));
  warm.get_future().get();
  ino_t asker = 0;
  ino_t ran_in = 0;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    asker = net_of_this_thread();
    std::promise<ino_t> in;
    if (!group.run([&] { in.set_value(net_of_this_thread()); }, [] {})) return;
    ran_in = in.get_future().get();
  }).join();
  ASSERT_NE(asker, 0u) << "no namespace could be made";
  EXPECT_NE(asker, net_of_this_thread());
  EXPECT_EQ(ran_in, asker);
}

}  // namespace
}  // namespace vesk_wuq::interface_internal
