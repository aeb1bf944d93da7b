// The chunk downloader: fills one chunk's cache from remote sources for one leaf download task,
// with at most one download session at a time. It asks the task's context for one source at a
// time, leaving out every source it has given up on, replaces a session that fails or whose
// source the context withdraws, tells the context when it has no source left, and, once the
// cache holds every piece, checks the chunk's id over its bytes before it marks the task done.
//
//   auto d = ChunkDownloaderImpl::create(cache, task, services);   // loads, then asks
//   manager.on_schedule(now);          // every pass drains: a failed session's source is replaced
//
// Every answer (context queries, session starts) carries the op id it was asked under and is
// dropped when a newer op replaced it. Context calls and session starts run after the lock is
// released; the context's update time is taken through its callback, never by blocking.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "vesk_wuq/ndn/channel/channel.h"
#include "vesk_wuq/ndn/chunk/manager.h"
#include "vesk_wuq/ndn/task.h"

namespace vesk_wuq::ndn {

// Where downloads find the channel to a source.
class ChannelSource {
 public:
  virtual ~ChannelSource() = default;
  virtual ZarvyResult<std::shared_ptr<Channel>> create_channel(const DownloadSource& source) = 0;
};

// What the download tasks of one service use; tasks hold it weakly.
struct DownloadServices {
  ChunkManager& chunks;
  std::shared_ptr<ChannelSource> channels;
  Post post;
};

// The codec description a session asks `source` for: no particular one is the default Stream;
// Raptor, or one that does not fit the chunk, is refused (NotSupport, InvalidParam).
ZarvyResult<ChunkCodecDesc> session_desc_of(const ChunkCodecDesc& offered, const ChunkId& chunk);

// What both leaf tasks keep of their run, under their own lock.
struct LeafTaskRun {
  enum class Kind : uint8_t { Pending, Downloading, Failed, Done };
  Kind kind = Kind::Pending;
  NdnTaskControlState control = NdnTaskControlState::Normal;
  std::optional<ZarvyError> error;
  std::vector<DownloadTask::CanceledDone> cancel_waiters;

  NdnTaskState state() const;
  bool running() const { return kind == Kind::Pending || kind == Kind::Downloading; }
  // Canceled for good, and Failed with `e` while running (then true); the cancel waiters to
  // wake after the lock are moved to `wake`.
  bool cancel(const ZarvyError& e, std::vector<DownloadTask::CanceledDone>& wake);
  std::optional<ZarvyError> on_user_canceled(DownloadTask::CanceledDone done);
  static void wake(std::vector<DownloadTask::CanceledDone>& waiters);
};

class ChunkDownloaderImpl final : public ChunkDownloader, public std::enable_shared_from_this<ChunkDownloaderImpl> {
 public:
  // Runs once the chunk is whole and checked (or found whole in the store); the default marks
  // the owner finished.
  using Checked = std::function<void()>;
  static std::shared_ptr<ChunkDownloaderImpl> create(const ChunkCache& cache, std::weak_ptr<LeafDownloadTask> owner,
                                                     std::weak_ptr<DownloadServices> services,
                                                     Checked checked = nullptr);
  ChunkDownloaderImpl(const ChunkCache& cache, std::weak_ptr<LeafDownloadTask> owner,
                      std::weak_ptr<DownloadServices> services, uint32_t op_seed, Checked checked);
  // A running session is canceled with UserCanceled "user canceled".
  ~ChunkDownloaderImpl() override;

  void on_drain(uint32_t expect_speed) override;
  // "ChunkDownloader{chunk:" id "}"
  std::string to_string() const override { return display_; }

  enum class Phase : uint8_t { Loading, Downloading, Finished };
  Phase phase() const;
  // The devices given up on so far.
  std::vector<DeviceId> excluded() const;
  std::shared_ptr<DownloadSession> session() const;
  // Bytes the chunk's stream cache holds.
  uint64_t stored() const { return cache_.stream().len(); }

  uint32_t calc_speed(uint64_t now);
  uint32_t cur_speed() const;
  uint32_t history_speed() const;

 private:
  struct Op {
    enum class Kind : uint8_t { None, Drain, Start, Query } kind = Kind::None;
    uint32_t id = 0;
    DownloadSourceFilter filter;
    std::optional<DownloadSource> source;
    uint64_t update_at = 0;
  };

  void start();
  void loaded(bool whole, uint64_t update_at);
  void watch_completion();
  void completed();
  void checked(const ZarvyResult<ChunkId>& id);
  void mark_checked();
  void drain_with(uint64_t update_at);
  void run(Op op);
  void query(Op op);
  void query_answered(uint32_t op_id, std::vector<DownloadSource> sources, uint64_t update_at);
  void start_session(Op op);
  // Under the lock: the next op id, and a query with the normal or the current-source filter.
  uint32_t next_op_id() { return ++op_counter_; }
  Op post_query_locked(bool current_source);
  DownloadSourceFilter normal_filter_locked() const;
  // Under the lock: the running or starting source given up, a new query posted.
  Op give_up_locked(const DeviceId& target);

  const ChunkCache cache_;
  const std::weak_ptr<LeafDownloadTask> owner_;
  const std::weak_ptr<DownloadServices> services_;
  const std::string display_;
  const Checked checked_;

  mutable std::shared_mutex lock_;
  Phase phase_ = Phase::Loading;
  // Downloading
  enum class Slot : uint8_t { Empty, Starting, Running } slot_ = Slot::Empty;
  uint32_t starting_op_ = 0;
  std::shared_ptr<DownloadSession> session_;
  uint64_t update_at_ = 0;
  std::vector<DeviceId> history_;
  std::optional<uint32_t> pending_query_;
  uint32_t op_counter_;
  std::shared_ptr<RangeWait> completion_;
};

}  // namespace vesk_wuq::ndn
