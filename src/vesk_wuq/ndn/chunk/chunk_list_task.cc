/*
 * Downloads a list of chunks as one task and hands out their bytes as one stream. A read maps the
 * reader's offset to a piece of a chunk, asks the task for that chunk's checked cache, and copies
 * from it once the chunk's downloader reports back. The task works on one chunk at a time and only
 * moves forward, so reading a later chunk gives up the earlier one. State sits behind lock_, and
 * waiting callbacks run after it is released because they may call back into the task. A read past
 * the last byte finishes the task, while destroying the reader before that cancels it.
 */
#include "vesk_wuq/ndn/chunk/chunk_list_task.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>

#include <fmt/format.h>

#include "vesk_base/base/atomic_file.h"
#include "vesk_base/base/log.h"
#include "vesk_wuq/ndn/chunk/chunk_task.h"

namespace vesk_wuq::ndn {

namespace {

constexpr const char* kTarget = "vesk_wuq::ndn::chunk::chunk_list_task";

ZarvyError io_error(const std::string& what) {
  return ZarvyError(ZarvyErrorCode::IoError, fmt::format("{}: {}", what, std::strerror(errno)));
}

}  // namespace

// Each offset is the sum of the lengths before it: lengths 10, 0 and 5 give offsets 0, 10 and 10
// and a total of 15. An empty chunk therefore shares its offset with the one after it.
ChunkListDesc ChunkListDesc::from_chunks(std::vector<ChunkId> chunks) {
  ChunkListDesc d;
  d.offsets.reserve(chunks.size());
  for (const auto& c : chunks) {
    d.offsets.push_back(d.total);
    d.total += c.len();
  }
  // Moved only after the loop, which still reads the lengths from it.
  d.chunks = std::move(chunks);
  return d;
}

ZarvyResult<ChunkListDesc> ChunkListDesc::from_file(const vesk_base::File& file) {
  // The id serves only the error texts, so failing to calculate it does not fail the call.
  auto calculated = file.desc.calculate_id();
  const std::string id = calculated ? calculated->to_string() : std::string("None");
  if (!file.body) return ZarvyError(ZarvyErrorCode::InvalidFormat, "file object should has body: " + id);
  const auto* inner = file.body->content.inner_chunk_list();
  if (!inner) return ZarvyError(ZarvyErrorCode::NotSupport, "file object should has chunk list: " + id);
  return from_chunks(*inner);
}

// Splits the stream range [start, end) into ranges relative to each chunk, moving start forward as
// chunks are used up. With lengths 10, 0 and 5, the range 8 to 12 gives 8 to 10 of chunk 0 and 0
// to 2 of chunk 2. An end past the total is cut to what exists, and a start at or past the total
// gives nothing.
std::vector<ChunkListDesc::Piece> ChunkListDesc::range_of(uint64_t start, uint64_t end) const {
  std::vector<Piece> out;
  for (size_t i = 0; i < chunks.size() && start < end; ++i) {
    const uint64_t o = offsets[i];
    const uint64_t l = chunks[i].len();
    if (l == 0 || !(o <= start && start < o + l)) continue;
    if (o + l >= end) {
      out.push_back({i, {start - o, end - o}});
      break;
    }
    out.push_back({i, {start - o, l}});
    start = o + l;
  }
  return out;
}

ChunkListTask::ChunkListTask(std::weak_ptr<DownloadServices> services, std::string name, ChunkListDesc list,
                             std::unique_ptr<DownloadContext> context)
    : services_(std::move(services)),
      name_(std::move(name)),
      list_(std::move(list)),
      context_(std::move(context)),
      display_(fmt::format("ChunkListTask::{{name:{}}}", name_)) {
  // An empty list has nothing to download, so the task starts out done.
  if (list_.total == 0) run_.kind = Kind::Done;
}

NdnTaskState ChunkListTask::state() const {
  std::shared_lock l(lock_);
  return run_.state();
}

NdnTaskControlState ChunkListTask::control_state() const {
  std::shared_lock l(lock_);
  return run_.control;
}

// Returns Canceled even when the run refuses the cancel; the downloader, cache and waiters are
// taken only when it accepts. They are moved into locals declared outside the locked block, so
// they are released and called without the lock.
ZarvyResult<NdnTaskControlState> ChunkListTask::cancel_by_error(ZarvyError error) {
  std::vector<CanceledDone> cancel_waiters;
  std::vector<Waiter> waiters;
  std::shared_ptr<ChunkDownloaderImpl> dropped;
  std::optional<ChunkCache> cache;
  {
    std::unique_lock l(lock_);
    if (run_.cancel(error, cancel_waiters)) {
      VESK_LOG_INFO(kTarget, "{} cancel by err {}", display_, error.to_string());
      dropped = std::move(downloader_);
      cache = std::move(current_);
      // A moved-from optional still counts as holding a value, so it is emptied explicitly for the
      // tests of current_ elsewhere.
      current_.reset();
      waiters.swap(waiters_);
    }
  }
  LeafTaskRun::wake(cancel_waiters);
  for (auto& w : waiters) w.done(error);
  return NdnTaskControlState::Canceled;
}

std::optional<ZarvyError> ChunkListTask::on_user_canceled(CanceledDone done) {
  std::unique_lock l(lock_);
  return run_.on_user_canceled(std::move(done));
}

void ChunkListTask::on_post_add_to_root(const std::string& abs_path) {
  std::unique_lock l(lock_);
  abs_path_ = abs_path;
}

std::optional<std::string> ChunkListTask::abs_group_path() const {
  std::shared_lock l(lock_);
  return abs_path_;
}

void ChunkListTask::finish() {
  // Released after the lock: an ended task keeps none of its chunks' memory, however long a
  // caller holds on to it.
  std::shared_ptr<ChunkDownloaderImpl> dropped;
  std::optional<ChunkCache> cache;
  std::unique_lock l(lock_);
  // A task still pending, already done or failed keeps its state, so repeated calls do no harm.
  if (run_.kind != Kind::Downloading) return;
  VESK_LOG_INFO(kTarget, "{} mark finished", display_);
  left_behind_ = list_.total;
  run_.kind = Kind::Done;
  dropped = std::move(downloader_);
  cache = std::move(current_);
  current_.reset();
}

// Counts the chunks left behind in full plus what the current one has stored: 10 bytes left behind
// and 3 stored give 13.
uint64_t ChunkListTask::transfered() const {
  std::shared_lock l(lock_);
  if (run_.kind == Kind::Done) return list_.total;
  if (run_.kind != Kind::Downloading) return 0;
  return left_behind_ + (current_ ? current_->stream().len() : 0);
}

uint32_t ChunkListTask::cur_speed() const {
  std::shared_ptr<ChunkDownloaderImpl> d;
  {
    std::shared_lock l(lock_);
    // The pointer is copied so the downloader is asked without holding lock_, and stays alive
    // meanwhile even if the task drops it.
    d = downloader_;
  }
  return d ? d->cur_speed() : 0;
}

uint32_t ChunkListTask::calc_speed(uint64_t now) {
  std::shared_ptr<ChunkDownloaderImpl> d;
  {
    std::shared_lock l(lock_);
    d = downloader_;
  }
  return d ? d->calc_speed(now) : 0;
}

// Answers at once if the task has failed, the position can no longer be served, or its chunk is
// already checked. Otherwise the callback is queued, and only a caller that moves the task to a
// new position starts a downloader; later callers for the same position just join the queue.
void ChunkListTask::when_checked(size_t position, std::function<void(ZarvyResult<ChunkCache>)> done) {
  std::optional<ZarvyResult<ChunkCache>> now;
  bool start = false;
  std::shared_ptr<ChunkDownloaderImpl> previous;  // released after the lock
  {
    std::unique_lock l(lock_);
    if (run_.kind == Kind::Failed) {
      now = ZarvyResult<ChunkCache>(*run_.error);
    } else if (run_.kind == Kind::Done || position >= list_.chunks.size() ||
               (run_.kind == Kind::Downloading && position < position_)) {
      now = ZarvyResult<ChunkCache>(ZarvyError(ZarvyErrorCode::ErrorState, "chunk behind the reader"));
    } else if (run_.kind == Kind::Downloading && position == position_ && current_checked_) {
      now = ZarvyResult<ChunkCache>(*current_);
    } else {
      if (run_.kind == Kind::Pending || position != position_) {
        // The chunk being left counts with its whole length, however much of it was stored.
        if (run_.kind == Kind::Downloading) left_behind_ += list_.chunks[position_].len();
        VESK_LOG_DEBUG(kTarget, "{} create cache, index={}, chunk={}", display_, position,
                       list_.chunks[position].to_string());
        run_.kind = Kind::Downloading;
        position_ = position;
        current_checked_ = false;
        current_.reset();
        previous = std::move(downloader_);
        start = true;
      }
      waiters_.push_back({position, std::move(done)});
    }
  }
  if (now) {
    done(std::move(*now));
    return;
  }
  if (!start) return;
  auto services = services_.lock();
  if (!services) {
    (void)cancel_by_error(ZarvyError(ZarvyErrorCode::ErrorState, "stack closed"));
    return;
  }
  // The task holds the downloader, so a strong pointer in its callback could keep both alive
  // through each other.
  std::weak_ptr<ChunkListTask> weak = weak_from_this();
  std::shared_ptr<ChunkDownloaderImpl> made;
  std::optional<ChunkCache> cache;
  services->chunks.create_downloader(list_.chunks[position], [&](const ChunkCache& c) {
    cache = c;
    made = ChunkDownloaderImpl::create(c, std::static_pointer_cast<LeafDownloadTask>(shared_from_this()), services_,
                                       [weak, position, c] {
                                         if (auto self = weak.lock()) self->checked(position, c);
                                       });
    return std::static_pointer_cast<ChunkDownloader>(made);
  });
  std::unique_lock l(lock_);
  // The lock was free while the downloader was made, so the task may have ended or moved on; then
  // this downloader is not kept.
  if (run_.kind == Kind::Downloading && position_ == position) {
    downloader_ = std::move(made);
    // The check may already have reported and set current_, which is then left as it is.
    if (!current_) current_ = cache;
  }
}

// A report for a chunk the task has moved past, or after the task ended, is ignored.
void ChunkListTask::checked(size_t position, const ChunkCache& cache) {
  std::vector<Waiter> ready;
  {
    std::unique_lock l(lock_);
    if (run_.kind != Kind::Downloading || position != position_) return;
    current_checked_ = true;
    current_ = cache;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (it->position == position) {
        ready.push_back(std::move(*it));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : ready) w.done(cache);
}

ChunkListTaskReader::~ChunkListTaskReader() {
  // Dropped before the cancel, since the cancel calls waiting read callbacks, which hold a plain
  // this and go through life_.
  life_->drop();
  if (task_->state().kind != NdnTaskState::Kind::Finished) {
    (void)task_->cancel_by_error(ZarvyError(ZarvyErrorCode::Interrupted, "user canceled"));
  }
}

// Serves only the first piece, so a read stops at a chunk's end even if the buffer has room; zero
// marks the end. The buffer must stay valid until done is called, and reads must not overlap,
// because offset_ moves only when the copy succeeds.
void ChunkListTaskReader::read(MutByteSpan buf, std::function<void(ZarvyResult<size_t>)> done) {
  const auto pieces = task_->list().range_of(offset_, offset_ + buf.size());
  if (pieces.empty()) {
    task_->finish();
    done(size_t{0});
    return;
  }
  const NdnTaskState s = task_->state();
  if (s.kind == NdnTaskState::Kind::Error) {
    done(ZarvyError(s.error->code(), ""));
    return;
  }
  const auto piece = pieces.front();
  task_->when_checked(piece.position, [this, life = life_, buf, piece, done = std::move(done)](
                                          ZarvyResult<ChunkCache> c) mutable {
    life->run([&] {
      if (!c) {
        done(ZarvyError(c.error().code(), ""));
        return;
      }
      auto n = copy_from_cache(c->stream(), piece.range.start, buf.first(piece.range.end - piece.range.start));
      if (n) offset_ += *n;
      done(std::move(n));
    });
  });
}

ZarvyResult<std::pair<std::shared_ptr<ChunkListTask>, std::unique_ptr<ChunkListTaskReader>>> download_chunk_list(
    const std::shared_ptr<DownloadServices>& services, DownloadRoot& root, std::string name, ChunkListDesc list,
    std::optional<std::string> group, std::unique_ptr<DownloadContext> context) {
  if (!services) return ZarvyError(ZarvyErrorCode::ErrorState, "stack closed");
  auto task = std::make_shared<ChunkListTask>(services, std::move(name), std::move(list), std::move(context));
  auto reader = std::make_unique<ChunkListTaskReader>(task);
  // If adding fails, the reader goes out of scope and cancels the task.
  VESK_TRY(root.add_task(group.value_or(""), task));
  return std::make_pair(std::move(task), std::move(reader));
}

// Blocks the calling thread until the list is written. An empty list succeeds without creating a
// file.
ZarvyResult<void> write_chunk_list(ChunkListTaskReader& reader, const std::filesystem::path& path) {
  if (reader.task()->list().total == 0) return {};
  const auto temp = vesk_base::temp_path_beside(path);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    VESK_LOG_ERROR(kTarget, "{} open file failed for {}", path.string(), std::strerror(errno));
    return io_error(path.string() + " open file failed");
  }
  // Takes an error already built, so its errno text is read before close and remove can change it.
  auto fail = [&](ZarvyError e) {
    ::close(fd);
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return e;
  };
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<ZarvyResult<size_t>> got;
    reader.read(buf, [&](ZarvyResult<size_t> r) {
      // Notifying under the lock keeps the waiting thread from ending this round and destroying cv
      // before notify_all returns. A callback run inside read itself also works, as mu is locked
      // below only after read returns.
      std::lock_guard l(mu);
      got = std::move(r);
      cv.notify_all();
    });
    std::unique_lock l(mu);
    cv.wait(l, [&] { return got.has_value(); });
    if (!*got) return fail(got->error());
    if (**got == 0) break;
    // A write may take fewer bytes than asked, so the rest is sent again from where it stopped.
    for (size_t done = 0; done < **got;) {
      const ssize_t w = ::write(fd, buf.data() + done, **got - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail(io_error(path.string() + " write failed"));
      done += static_cast<size_t>(w);
    }
  }
  // Close can report a late write error. It does not go through fail, which would close the
  // descriptor a second time.
  if (::close(fd) != 0) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return io_error(path.string() + " close failed");
  }
  // The target path is replaced only here, once every byte is in the temporary file.
  return vesk_base::commit_file_atomic(temp, path);
}

}  // namespace vesk_wuq::ndn
