/*
 * Carries one chunk's download from Pending through Downloading to Done or Failed, and hands the
 * bytes to a reader. finish() and cancel_by_error() end it; both take the waiters and the
 * downloader out under lock_ and deal with them after releasing it, since a waiter calls back into
 * the task. A reader that comes early leaves a wait through on_settled() and reads again once the
 * task has ended.
 */
#include "vesk_wuq/ndn/chunk/chunk_task.h"

#include <fmt/format.h>

#include "vesk_base/base/log.h"

namespace vesk_wuq::ndn {

namespace {

constexpr const char* kTarget = "vesk_wuq::ndn::chunk::chunk_task";

}  // namespace

ChunkTask::ChunkTask(ChunkId chunk, std::unique_ptr<DownloadContext> context, std::weak_ptr<DownloadServices> services)
    : chunk_(std::move(chunk)),
      context_(std::move(context)),
      services_(std::move(services)),
      display_(fmt::format("ChunkTask{{chunk:{}}}", chunk_.to_string())) {
  if (chunk_.len() == 0) run_.kind = Kind::Done;
}

ZarvyResult<std::pair<std::shared_ptr<ChunkTask>, std::unique_ptr<ChunkTaskReader>>> ChunkTask::reader(
    const std::shared_ptr<DownloadServices>& services, const ChunkId& chunk, std::unique_ptr<DownloadContext> context) {
  if (!services) return ZarvyError(ZarvyErrorCode::ErrorState, "stack closed");
  auto task = std::make_shared<ChunkTask>(chunk, std::move(context), services);
  auto reader = std::make_unique<ChunkTaskReader>(task, services->chunks.create_cache(chunk));
  return std::make_pair(std::move(task), std::move(reader));
}

NdnTaskState ChunkTask::state() const {
  std::shared_lock l(lock_);
  return run_.state();
}

NdnTaskControlState ChunkTask::control_state() const {
  std::shared_lock l(lock_);
  return run_.control;
}

ZarvyResult<NdnTaskControlState> ChunkTask::cancel_by_error(ZarvyError error) {
  std::vector<CanceledDone> cancel_waiters;
  std::vector<std::function<void()>> settle_waiters;
  std::shared_ptr<ChunkDownloaderImpl> dropped;
  {
    std::unique_lock l(lock_);
    // Control and outcome change apart: canceling a Done task still sets the control state to
    // Canceled and wakes the cancel waiters, but cancel() gives false and the result stays Done.
    if (run_.cancel(error, cancel_waiters)) {
      VESK_LOG_INFO(kTarget, "{} cancel by err {}", display_, error.to_string());
      dropped = std::move(downloader_);
      settle_waiters.swap(settle_waiters_);
    }
  }
  LeafTaskRun::wake(cancel_waiters);
  for (auto& w : settle_waiters) w();
  dropped.reset();  // its running session is canceled here, outside the lock
  return NdnTaskControlState::Canceled;
}

std::optional<ZarvyError> ChunkTask::on_user_canceled(CanceledDone done) {
  std::unique_lock l(lock_);
  return run_.on_user_canceled(std::move(done));
}

void ChunkTask::on_post_add_to_root(const std::string& abs_path) {
  auto services = services_.lock();
  std::shared_ptr<ChunkDownloaderImpl> made;
  if (services) {
    std::weak_ptr<LeafDownloadTask> weak = std::static_pointer_cast<LeafDownloadTask>(shared_from_this());
    // Made before lock_ is taken: create() starts the downloader, which may find the chunk stored
    // and call finish() on this task, and lock_ is not recursive.
    auto d = services->chunks.create_downloader(chunk_, [&](const ChunkCache& cache) {
      made = ChunkDownloaderImpl::create(cache, weak, services_);
      return std::static_pointer_cast<ChunkDownloader>(made);
    });
    (void)d;
  }
  std::shared_ptr<ChunkDownloaderImpl> dropped;
  {
    std::unique_lock l(lock_);
    abs_path_ = abs_path;
    // The task may have ended while its downloader was being made; installing it then would bring
    // a Done or Failed task back to Downloading.
    if (run_.kind == Kind::Pending && made) {
      run_.kind = Kind::Downloading;
      downloader_ = std::move(made);
    } else {
      dropped = std::move(made);
    }
  }
}

void ChunkTask::finish() {
  std::vector<std::function<void()>> settle_waiters;
  std::shared_ptr<ChunkDownloaderImpl> dropped;
  {
    std::unique_lock l(lock_);
    // A downloader may find the chunk stored before the task has taken it in.
    if (run_.kind != Kind::Downloading && run_.kind != Kind::Pending) return;
    VESK_LOG_INFO(kTarget, "{} mark finished", display_);
    run_.kind = Kind::Done;
    dropped = std::move(downloader_);
    settle_waiters.swap(settle_waiters_);
  }
  for (auto& w : settle_waiters) w();
}

void ChunkTask::on_settled(std::function<void()> done) {
  {
    std::unique_lock l(lock_);
    // Test and push share the lock under which the task ends, so a waiter is run either by the
    // ending call or right here, and none is left behind.
    if (run_.kind == Kind::Pending || run_.kind == Kind::Downloading) {
      settle_waiters_.push_back(std::move(done));
      return;
    }
  }
  done();
}

std::shared_ptr<ChunkDownloaderImpl> ChunkTask::downloader() const {
  std::shared_lock l(lock_);
  return downloader_;
}

uint32_t ChunkTask::cur_speed() const {
  auto d = downloader();
  return d ? d->cur_speed() : 0;
}

uint32_t ChunkTask::history_speed() const {
  auto d = downloader();
  return d ? d->history_speed() : 0;
}

uint32_t ChunkTask::calc_speed(uint64_t now) {
  auto d = downloader();
  return d ? d->calc_speed(now) : 0;
}

uint64_t ChunkTask::transfered() const {
  std::shared_lock l(lock_);
  if (run_.kind == Kind::Done) return chunk_.len();
  if (run_.kind == Kind::Downloading && downloader_) return downloader_->stored();
  return 0;
}

std::optional<std::string> ChunkTask::abs_group_path() const {
  std::shared_lock l(lock_);
  return abs_path_;
}

ChunkTaskReader::~ChunkTaskReader() {
  // Closing the life first keeps the cancel below quiet: it runs the reader's own pending wait,
  // which then skips both the read and its callback.
  life_->drop();
  if (task_->state().kind != NdnTaskState::Kind::Finished) {
    (void)task_->cancel_by_error(ZarvyError(ZarvyErrorCode::Interrupted, "user canceled"));
  }
}

ZarvyResult<size_t> copy_from_cache(const ChunkStreamCache& cache, uint64_t offset, MutByteSpan buf) {
  const uint64_t len = cache.chunk().len();
  size_t copied = 0;
  while (copied < buf.size() && offset < len) {
    // An offset of kPieceSize + 10 gives index 1 and within 10.
    const uint32_t index = static_cast<uint32_t>(offset / kPieceSize);
    const uint32_t within = static_cast<uint32_t>(offset % kPieceSize);
    VESK_TRY(size_t n, cache.sync_try_read(PieceDesc::range(index, kPieceSize), within, buf.subspan(copied)));
    if (n == 0) break;
    copied += n;
    offset += n;
  }
  return copied;
}

void ChunkTaskReader::read(MutByteSpan buf, ReadDone done) {
  const NdnTaskState s = task_->state();
  if (s.kind == NdnTaskState::Kind::Error) {
    done(ZarvyError(s.error->code(), ""));
    return;
  }
  if (s.kind == NdnTaskState::Kind::Finished) {
    auto n = copy_from_cache(cache_.stream(), offset_, buf);
    // The offset moves before the callback, so the callback may call read() for the bytes that
    // follow; a failed copy leaves it where it was.
    if (n) offset_ += *n;
    done(std::move(n));
    return;
  }
  // The wait holds its own share of the life and touches the reader only inside run(), so it may
  // outlive it. If the task ends after the state check above, on_settled() runs the step at once.
  task_->on_settled([this, life = life_, buf, done = std::move(done)]() mutable {
    life->run([&] { read(buf, std::move(done)); });
  });
}

}  // namespace vesk_wuq::ndn
