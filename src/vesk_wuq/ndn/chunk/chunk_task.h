// The download task of one chunk and the reader that hands its bytes out. Added to the download
// tree, the task makes a chunk downloader over the chunk's cache; the reader gives bytes only
// once the downloader has checked them against the chunk's id, so a lying source never reaches
// the caller. Dropping the reader before the task is done cancels the task with Interrupted
// "user canceled".
//
//   auto [task, reader] = ChunkTask::reader(services, chunk, std::move(context));
//   VESK_TRY(root.add_task("", task));                   // the download starts
//   reader->read(buf, [](ZarvyResult<size_t> n) { ... });  // 0 at the chunk's end
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "vesk_wuq/ndn/chunk/downloader.h"

namespace vesk_wuq::ndn {

class ChunkTaskReader;

// The life of a reader as the waits it leaves with its task see it. A wait runs its step only
// while the reader lives, and holds the reader's destructor off while the step runs: a reader
// dropped on another thread never has a read touch it, its buffer or its callback once the
// destructor has begun. The step may drop the reader itself, or read again, on its own thread.
class ReaderLife {
 public:
  template <class Step>
  void run(Step&& step) {
    std::lock_guard l(mu_);
    if (!dropped_) step();
  }
  // Waits for a running step, then no step runs any more.
  void drop() {
    std::lock_guard l(mu_);
    dropped_ = true;
  }

 private:
  std::recursive_mutex mu_;
  bool dropped_ = false;
};

// Copies present bytes of the chunk from `offset` on into `buf`, up to its end or the chunk's;
// the count copied (0 at the chunk's end).
ZarvyResult<size_t> copy_from_cache(const ChunkStreamCache& cache, uint64_t offset, MutByteSpan buf);

class ChunkTask final : public LeafDownloadTask, public std::enable_shared_from_this<ChunkTask> {
 public:
  // Pending, or Done at once for a chunk of no bytes.
  ChunkTask(ChunkId chunk, std::unique_ptr<DownloadContext> context, std::weak_ptr<DownloadServices> services);

  // The task and a reader at offset 0 over the chunk's cache; the task is not in a tree yet.
  // ErrorState "stack closed" when the services are gone.
  static ZarvyResult<std::pair<std::shared_ptr<ChunkTask>, std::unique_ptr<ChunkTaskReader>>> reader(
      const std::shared_ptr<DownloadServices>& services, const ChunkId& chunk,
      std::unique_ptr<DownloadContext> context);

  const ChunkId& chunk() const { return chunk_; }

  NdnTaskState state() const override;
  NdnTaskControlState control_state() const override;
  ZarvyResult<NdnTaskControlState> cancel_by_error(ZarvyError error) override;
  uint32_t cur_speed() const override;
  uint32_t history_speed() const override;
  uint64_t transfered() const override;
  std::optional<ZarvyError> on_user_canceled(CanceledDone done) override;
  void on_post_add_to_root(const std::string& abs_path) override;
  uint32_t calc_speed(uint64_t now) override;
  std::optional<std::string> abs_group_path() const override;
  const DownloadContext& context() const override { return *context_; }
  void finish() override;
  // "ChunkTask{chunk:" id "}"
  std::string to_string() const override { return display_; }

  // Runs `done` once the task is Done or Failed: at once when it is.
  void on_settled(std::function<void()> done);
  std::shared_ptr<ChunkDownloaderImpl> downloader() const;

 private:
  using Kind = LeafTaskRun::Kind;

  const ChunkId chunk_;
  const std::unique_ptr<DownloadContext> context_;
  const std::weak_ptr<DownloadServices> services_;
  const std::string display_;

  mutable std::shared_mutex lock_;
  LeafTaskRun run_;
  std::optional<std::string> abs_path_;
  std::shared_ptr<ChunkDownloaderImpl> downloader_;
  std::vector<std::function<void()>> settle_waiters_;
};

class ChunkTaskReader {
 public:
  ChunkTaskReader(std::shared_ptr<ChunkTask> task, ChunkCache cache)
      : task_(std::move(task)), cache_(std::move(cache)) {}
  // Before the task is done: cancels it with Interrupted "user canceled".
  ~ChunkTaskReader();
  ChunkTaskReader(const ChunkTaskReader&) = delete;
  ChunkTaskReader& operator=(const ChunkTaskReader&) = delete;

  using ReadDone = std::function<void(ZarvyResult<size_t>)>;
  // Copies the next checked bytes into `buf`, once they are there; 0 at the end. `buf` must
  // stay valid until `done` runs or the reader is dropped (`done` then never runs, from any
  // thread, once the drop has returned). A failed task gives its error's code.
  void read(MutByteSpan buf, ReadDone done);
  uint64_t offset() const { return offset_; }

 private:
  std::shared_ptr<ChunkTask> task_;
  ChunkCache cache_;
  uint64_t offset_ = 0;
  // Held by every wait left with the task, which may run on any thread.
  std::shared_ptr<ReaderLife> life_ = std::make_shared<ReaderLife>();
};

}  // namespace vesk_wuq::ndn
