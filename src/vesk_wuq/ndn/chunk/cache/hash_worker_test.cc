#include "vesk_wuq/ndn/chunk/cache/hash_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "vesk_base/testing/eventually.h"
#include "vesk_wuq/interface/thread_executor.h"

namespace vesk_wuq::ndn {
namespace {

using Post = std::function<void(std::function<void()>)>;

// Chunks given their posts in turn are hashed at once, each on one thread and in the order its
// jobs were posted: every chunk's first job waits until all of them have begun, which one
// thread for the whole stack never lets happen. Posts that outlive the worker are dropped.
TEST(ChunkHashWorker, ChunksHashAtOnceEachInOrderOnOneThread) {
  constexpr size_t kChunks = ChunkHashWorker::kLanes;
  constexpr int kJobs = 20;
  auto worker = std::make_shared<ChunkHashWorker>(&interface::thread_executor());
  std::vector<Post> posts;
  for (size_t c = 0; c < kChunks; ++c) posts.push_back(ChunkHashWorker::poster(worker));

  std::mutex mu;
  std::condition_variable cv;
  size_t begun = 0;
  bool all_begun = true;
  std::map<size_t, std::vector<int>> order;
  std::map<size_t, std::set<std::thread::id>> threads;
  auto record = [&](size_t c, int j) {
    std::lock_guard l(mu);
    order[c].push_back(j);
    threads[c].insert(std::this_thread::get_id());
  };
  for (size_t c = 0; c < kChunks; ++c) {
    posts[c]([&, c] {
      std::unique_lock l(mu);
      ++begun;
      cv.notify_all();
      if (!cv.wait_for(l, std::chrono::seconds(60), [&] { return begun == kChunks; })) all_begun = false;
      l.unlock();
      record(c, 0);
    });
    for (int j = 1; j <= kJobs; ++j) posts[c]([&, c, j] { record(c, j); });
  }
  ASSERT_TRUE(vesk_base::testing::eventually([&] {
    std::lock_guard l(mu);
    size_t done = 0;
    for (const auto& [c, jobs] : order) done += jobs.size();
    return done == kChunks * (kJobs + 1);
  }));
  std::lock_guard l(mu);
  EXPECT_TRUE(all_begun);
  std::set<std::thread::id> all;
  for (size_t c = 0; c < kChunks; ++c) {
    std::vector<int> expected;
    for (int j = 0; j <= kJobs; ++j) expected.push_back(j);
    EXPECT_EQ(order[c], expected) << "chunk " << c;
    EXPECT_EQ(threads[c].size(), 1u) << "chunk " << c;
    all.insert(threads[c].begin(), threads[c].end());
  }
  EXPECT_EQ(all.size(), kChunks);

  worker.reset();
  bool ran = false;
  posts[0]([&] { ran = true; });
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vesk_wuq::ndn
