#include "vesk_wuq/ndn/chunk/chunk_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "vesk_wuq/ndn/chunk/chunk_list_task.h"
#include "vesk_wuq/ndn/mem_store.h"
#include "vesk_wuq/testing/ndn_fakes.h"
#include "vesk_wuq/utils/ndn/download.h"

namespace vesk_wuq::ndn {
namespace {

// A chunk manager over an in-memory store whose posted jobs (cache loads, downloader starts)
// run only when a test thread asks for them: the completions that run a reader's wait then
// happen on that thread.
struct Downloads {
  std::mutex mu;
  std::deque<std::function<void()>> jobs;
  std::shared_ptr<MemChunkStore> store = std::make_shared<MemChunkStore>();
  ChunkManager chunks{RawCacheManager::create(uint64_t{1} << 30, "", "t"), store->clone_as_reader(),
                      [this](std::function<void()> j) {
                        std::lock_guard l(mu);
                        jobs.push_back(std::move(j));
                      },
                      "t"};
  std::shared_ptr<DownloadServices> services =
      std::make_shared<DownloadServices>(DownloadServices{chunks, nullptr, [this](std::function<void()> j) {
                                                            std::lock_guard l(mu);
                                                            jobs.push_back(std::move(j));
                                                          }});
  DownloadRoot root{*DownloadGroup::create(HistorySpeedConfig{}, vesk_base::real_clock()), 1};

  void run_jobs() {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard l(mu);
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }
};

// Runs `a` and `b` on two threads released at the same instant.
void at_once(const std::function<void()>& a, const std::function<void()>& b) {
  std::atomic<int> ready{0};
  std::thread other([&] {
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    b();
  });
  ready.fetch_add(1);
  while (ready.load() < 2) {
  }
  a();
  other.join();
}

// A reader dropped on one thread while the completion of its pending read runs on another:
// once the drop has returned, no read touches the reader, its buffer or its callback, and a
// callback that ran before saw the chunk's bytes. The buffer is overwritten right after the
// drop and must stay so. Many rounds, so that the two land on each other often.
TEST(DownloadReaders, DroppedWhileTheirWaitCompletesOnAnotherThread) {
  Downloads d;
  const auto made = vesk_wuq::testing::random_chunk(256 * 1024, 9);
  const ChunkId& chunk = made.first;
  const Bytes& bytes = made.second;
  d.store->add(chunk, std::make_shared<const Bytes>(bytes));
  const auto list = ChunkListDesc::from_chunks({chunk});
  const Bytes poison(bytes.size(), 0xA5);
  constexpr int kRounds = 300;
  for (const bool whole_list : {false, true}) {
    SCOPED_TRACE(whole_list ? "chunk list" : "chunk");
    std::atomic<int> late{0};
    int overwritten = 0;
    for (int round = 0; round < kRounds; ++round) {
      Bytes buf(bytes.size());
      std::atomic<bool> dropped{false};
      std::atomic<int> calls{0};
      std::atomic<bool> same{false};
      auto done = [&](ZarvyResult<size_t> n) {
        if (dropped.load()) ++late;
        same = n.has_value() && *n == bytes.size() && buf == bytes;
        calls.fetch_add(1);
      };
      std::shared_ptr<void> reader;
      std::function<void()> read;
      if (whole_list) {
        auto got = download_chunk_list(d.services, d.root, "list", list, std::nullopt,
                                       vesk_wuq::SampleDownloadContext::desc_streams("t", {}));
        ASSERT_TRUE(got);
        std::shared_ptr<ChunkListTaskReader> r = std::move(got->second);
        r->read(buf, done);
        reader = r;
      } else {
        auto got = ChunkTask::reader(d.services, chunk, vesk_wuq::SampleDownloadContext::desc_streams("t", {}));
        ASSERT_TRUE(got);
        ASSERT_TRUE(d.root.add_task("", got->first));
        std::shared_ptr<ChunkTaskReader> r = std::move(got->second);
        r->read(buf, done);
        reader = r;
      }
      at_once(
          [&] {
            reader.reset();
            dropped = true;
            std::copy(poison.begin(), poison.end(), buf.begin());
          },
          [&] { d.run_jobs(); });
      d.run_jobs();
      ASSERT_LE(calls.load(), 1);
      if (calls.load() == 1) {
        EXPECT_TRUE(same.load());
      }
      if (buf != poison) ++overwritten;
    }
    EXPECT_EQ(late.load(), 0) << "callbacks that ran after their reader was dropped";
    EXPECT_EQ(overwritten, 0) << "buffers written after their reader was dropped";
  }
}

}  // namespace
}  // namespace vesk_wuq::ndn
