// The download of a chunk list (a file's data): one leaf task that fetches its chunks one after
// the other as its reader reaches them, each through a chunk downloader that checks the
// chunk's id before any of its bytes are handed out, and the writer that puts a file's chunk
// list into a local file.
//
//   VESK_TRY(ChunkListDesc list, ChunkListDesc::from_file(file));
//   VESK_TRY(auto got, download_chunk_list(services, root, "file-id", list, group, std::move(context)));
//   VESK_TRY(write_chunk_list(*got.second, "/tmp/out"));    // blocks: never on a service thread
//
// Reads stop at chunk boundaries: a caller loops until a read gives 0.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "vesk_base/objects/file.h"
#include "vesk_wuq/ndn/chunk/chunk_task.h"
#include "vesk_wuq/ndn/chunk/downloader.h"
#include "vesk_wuq/ndn/root.h"

namespace vesk_wuq::ndn {

struct ChunkListDesc {
  std::vector<ChunkId> chunks;
  std::vector<uint64_t> offsets;  // where each chunk starts in the list's bytes
  uint64_t total = 0;

  static ChunkListDesc from_chunks(std::vector<ChunkId> chunks);
  // InvalidFormat "file object should has body: <id>"; NotSupport "file object should has chunk
  // list: <id>" for a list kept in another file.
  static ZarvyResult<ChunkListDesc> from_file(const vesk_base::File& file);

  struct Piece {
    size_t position;
    ByteRange range;  // within that chunk
  };
  // The pieces of chunks that [start, end) covers, in list order; chunks of no bytes are skipped.
  std::vector<Piece> range_of(uint64_t start, uint64_t end) const;
};

class ChunkListTaskReader;

class ChunkListTask final : public LeafDownloadTask, public std::enable_shared_from_this<ChunkListTask> {
 public:
  ChunkListTask(std::weak_ptr<DownloadServices> services, std::string name, ChunkListDesc list,
                std::unique_ptr<DownloadContext> context);

  const ChunkListDesc& list() const { return list_; }

  NdnTaskState state() const override;
  NdnTaskControlState control_state() const override;
  ZarvyResult<NdnTaskControlState> cancel_by_error(ZarvyError error) override;
  uint32_t cur_speed() const override;
  uint32_t history_speed() const override { return cur_speed(); }
  uint64_t transfered() const override;
  std::optional<ZarvyError> on_user_canceled(CanceledDone done) override;
  void on_post_add_to_root(const std::string& abs_path) override;
  uint32_t calc_speed(uint64_t now) override;
  std::optional<std::string> abs_group_path() const override;
  const DownloadContext& context() const override { return *context_; }
  // The whole list was read: Done.
  void finish() override;
  // "ChunkListTask::{name:" name "}"
  std::string to_string() const override { return display_; }

  // The cache of chunk `position` once it is checked: `done` runs with it (at once when it is),
  // or with the task's error.
  void when_checked(size_t position, std::function<void(ZarvyResult<ChunkCache>)> done);

 private:
  using Kind = LeafTaskRun::Kind;
  struct Waiter {
    size_t position;
    std::function<void(ZarvyResult<ChunkCache>)> done;
  };
  void checked(size_t position, const ChunkCache& cache);

  const std::weak_ptr<DownloadServices> services_;
  const std::string name_;
  const ChunkListDesc list_;
  const std::unique_ptr<DownloadContext> context_;
  const std::string display_;

  mutable std::shared_mutex lock_;
  LeafTaskRun run_;
  std::optional<std::string> abs_path_;
  size_t position_ = 0;
  std::shared_ptr<ChunkDownloaderImpl> downloader_;
  std::optional<ChunkCache> current_;
  bool current_checked_ = false;
  uint64_t left_behind_ = 0;
  std::vector<Waiter> waiters_;
};

class ChunkListTaskReader {
 public:
  explicit ChunkListTaskReader(std::shared_ptr<ChunkListTask> task) : task_(std::move(task)) {}
  // Before the whole list was read: cancels the task with Interrupted "user canceled".
  ~ChunkListTaskReader();
  ChunkListTaskReader(const ChunkListTaskReader&) = delete;
  ChunkListTaskReader& operator=(const ChunkListTaskReader&) = delete;

  // Checked bytes of one chunk at most; 0 at the end of the list. `buf` stays valid until `done`
  // runs or the reader is dropped, as for a chunk's reader.
  void read(MutByteSpan buf, std::function<void(ZarvyResult<size_t>)> done);
  uint64_t offset() const { return offset_; }
  const std::shared_ptr<ChunkListTask>& task() const { return task_; }

 private:
  std::shared_ptr<ChunkListTask> task_;
  uint64_t offset_ = 0;
  std::shared_ptr<ReaderLife> life_ = std::make_shared<ReaderLife>();
};

// A chunk-list task named `name` added to `root` under `group` (the root without one), and its
// reader at offset 0.
ZarvyResult<std::pair<std::shared_ptr<ChunkListTask>, std::unique_ptr<ChunkListTaskReader>>> download_chunk_list(
    const std::shared_ptr<DownloadServices>& services, DownloadRoot& root, std::string name, ChunkListDesc list,
    std::optional<std::string> group, std::unique_ptr<DownloadContext> context);

// Reads the whole list into `path`: written beside it and renamed over it once complete, so a
// failed download never leaves a partial file. A list of no bytes leaves the path untouched.
// Blocks the calling thread until the reader is done.
ZarvyResult<void> write_chunk_list(ChunkListTaskReader& reader, const std::filesystem::path& path);

}  // namespace vesk_wuq::ndn
