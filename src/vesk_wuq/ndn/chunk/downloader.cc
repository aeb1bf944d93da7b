/*
 * Fetches one chunk into its cache from one source at a time and checks the stored bytes against
 * the chunk's id. A downloader goes from Loading to Downloading to Finished; while downloading it
 * asks the owner's context for a source, starts a session to it, and on a drain decides whether to
 * ask again. Steps are chosen under lock_ as an Op and carried out by run() after unlocking. The
 * end is noticed in the cache, not in the session, and leads through completed() to checked().
 * LeafTaskRun holds the outcome and cancel waiters of the owning tasks.
 */
#include "vesk_wuq/ndn/chunk/downloader.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "vesk_base/base/log.h"
#include "vesk_base/crypto/hash.h"

namespace vesk_wuq::ndn {

namespace {

constexpr const char* kTarget = "vesk_wuq::ndn::chunk::downloader";

uint32_t random_seed() {
  std::random_device rd;
  return std::uniform_int_distribution<uint32_t>(1, 2147483646)(rd);
}

}  // namespace

NdnTaskState LeafTaskRun::state() const {
  switch (kind) {
    case Kind::Pending:
    case Kind::Downloading:
      return NdnTaskState::running();
    case Kind::Done:
      return NdnTaskState::finished();
    case Kind::Failed:
      break;
  }
  return NdnTaskState::failed(*error);
}

// The caller holds its own lock here and runs the waiters moved into `wake` after releasing it.
// True comes back just for the call that ended a running task, so a later error does not replace
// the first.
bool LeafTaskRun::cancel(const ZarvyError& e, std::vector<DownloadTask::CanceledDone>& wake) {
  if (control == NdnTaskControlState::Normal) {
    control = NdnTaskControlState::Canceled;
    wake.swap(cancel_waiters);
  }
  if (!running()) return false;
  kind = Kind::Failed;
  error = e;
  return true;
}

// After a cancel the error is returned and `done` is not run, so the caller has to act on the
// result itself.
std::optional<ZarvyError> LeafTaskRun::on_user_canceled(DownloadTask::CanceledDone done) {
  if (control == NdnTaskControlState::Canceled) return ZarvyError(ZarvyErrorCode::UserCanceled);
  cancel_waiters.push_back(std::move(done));
  return std::nullopt;
}

void LeafTaskRun::wake(std::vector<DownloadTask::CanceledDone>& waiters) {
  for (auto& w : waiters) w(ZarvyError(ZarvyErrorCode::UserCanceled));
}

ZarvyResult<ChunkCodecDesc> session_desc_of(const ChunkCodecDesc& offered, const ChunkId& chunk) {
  // An offer of Unknown is asked for as a stream; other kinds are kept. An error from the steps
  // below makes start_session() give the source up.
  const ChunkCodecDesc asked = offered.kind == ChunkCodecDesc::Kind::Unknown ? ChunkCodecDesc::stream() : offered;
  VESK_TRY(ChunkCodecDesc filled, asked.fill_values(chunk));
  VESK_TRY(validate_stream_desc(filled, chunk));
  return filled;
}

std::shared_ptr<ChunkDownloaderImpl> ChunkDownloaderImpl::create(const ChunkCache& cache,
                                                                 std::weak_ptr<LeafDownloadTask> owner,
                                                                 std::weak_ptr<DownloadServices> services,
                                                                 Checked checked) {
  auto d = std::make_shared<ChunkDownloaderImpl>(cache, std::move(owner), std::move(services), random_seed(),
                                                 std::move(checked));
  // weak_from_this() is still empty inside a constructor, so the callbacks can be set up only once
  // make_shared has returned.
  d->start();
  return d;
}

ChunkDownloaderImpl::ChunkDownloaderImpl(const ChunkCache& cache, std::weak_ptr<LeafDownloadTask> owner,
                                         std::weak_ptr<DownloadServices> services, uint32_t op_seed, Checked checked)
    : cache_(cache),
      owner_(std::move(owner)),
      services_(std::move(services)),
      display_(fmt::format("ChunkDownloader{{chunk:{}}}", cache.chunk().to_string())),
      checked_(std::move(checked)),
      op_counter_(op_seed) {}

void ChunkDownloaderImpl::mark_checked() {
  // With a callback given, the owner is not finished here: one that fetches several chunks decides
  // itself what a checked chunk means.
  if (checked_) {
    checked_();
  } else if (auto owner = owner_.lock()) {
    owner->finish();
  }
}

ChunkDownloaderImpl::~ChunkDownloaderImpl() {
  // No lock is needed: the last reference is gone, so the weak callbacks no longer find the
  // object. A finished downloader holds no session any more.
  if (phase_ == Phase::Downloading && session_) {
    VESK_LOG_INFO(kTarget, "{} canceled for drop", display_);
    session_->cancel_by_error(ZarvyError(ZarvyErrorCode::UserCanceled, "user canceled"));
  }
  if (completion_) completion_->cancel(ZarvyError(ZarvyErrorCode::UserCanceled, "user canceled"));
}

ChunkDownloaderImpl::Phase ChunkDownloaderImpl::phase() const {
  std::shared_lock l(lock_);
  return phase_;
}

std::vector<DeviceId> ChunkDownloaderImpl::excluded() const {
  std::shared_lock l(lock_);
  return history_;
}

std::shared_ptr<DownloadSession> ChunkDownloaderImpl::session() const {
  std::shared_lock l(lock_);
  return session_;
}

void ChunkDownloaderImpl::start() {
  VESK_LOG_INFO(kTarget, "{} begin load cache", display_);
  std::weak_ptr<ChunkDownloaderImpl> weak = weak_from_this();
  // The answer is taken either from the callback or from the returned value. Both ways get the
  // context's update stamp first, and loaded() ignores an answer that comes after Loading has
  // ended.
  auto whole = cache_.on_loaded([weak](bool whole) {
    auto self = weak.lock();
    if (!self) return;
    auto owner = self->owner_.lock();
    if (!owner) return;
    owner->context().update_at([weak, whole](uint64_t t) {
      if (auto s = weak.lock()) s->loaded(whole, t);
    });
  });
  if (whole) {
    auto owner = owner_.lock();
    if (!owner) return;
    owner->context().update_at([weak, w = *whole](uint64_t t) {
      if (auto s = weak.lock()) s->loaded(w, t);
    });
  }
}

void ChunkDownloaderImpl::loaded(bool whole, uint64_t update_at) {
  Op op;
  {
    std::unique_lock l(lock_);
    if (phase_ != Phase::Loading) return;
    if (whole || cache_.chunk().len() == 0) {
      VESK_LOG_INFO(kTarget, "{} finished for cache exists", display_);
      phase_ = Phase::Finished;
    } else {
      VESK_LOG_INFO(kTarget, "{} enter downloading", display_);
      phase_ = Phase::Downloading;
      update_at_ = update_at;
      // Made under the lock that enters Downloading, so pending_query_ is set before a drain can
      // see the new phase and post a query of its own.
      op = post_query_locked(false);
    }
  }
  if (op.kind == Op::Kind::None) {
    mark_checked();
    return;
  }
  watch_completion();
  run(std::move(op));
}

void ChunkDownloaderImpl::watch_completion() {
  std::weak_ptr<ChunkDownloaderImpl> weak = weak_from_this();
  // Waits for the whole chunk: 1000 bytes give the range {0, 1000}. It belongs to the cache and
  // not to a session, so it stays in place when the source changes.
  auto wait = cache_.wait_exists({0, cache_.chunk().len()}, [weak](ZarvyResult<ByteRange> r) {
    if (!r) return;
    if (auto self = weak.lock()) self->completed();
  });
  if (auto owner = owner_.lock()) {
    std::weak_ptr<RangeWait> weak_wait = wait;
    auto canceled = owner->on_user_canceled([weak_wait](ZarvyError e) {
      if (auto w = weak_wait.lock()) w->cancel(std::move(e));
    });
    // An owner that was canceled already did not keep the callback above, so the wait is canceled
    // here.
    if (canceled) wait->cancel(*canceled);
  }
  std::unique_lock l(lock_);
  if (phase_ == Phase::Downloading) completion_ = std::move(wait);
}

void ChunkDownloaderImpl::completed() {
  std::weak_ptr<ChunkDownloaderImpl> weak = weak_from_this();
  cache_.stream().stored_id_async([weak](ZarvyResult<ChunkId> id) {
    if (auto self = weak.lock()) self->checked(id);
  });
}

void ChunkDownloaderImpl::checked(const ZarvyResult<ChunkId>& id) {
  // Pieces come from devices we do not control: the bytes must be the chunk the id names.
  const bool matches = id && *id == cache_.chunk();
  std::shared_ptr<DownloadSession> session;
  {
    std::unique_lock l(lock_);
    if (phase_ != Phase::Downloading) return;
    // A mismatch finishes this downloader too: it asks no other source, and the owner is failed
    // with Unmatch below.
    phase_ = Phase::Finished;
    if (!matches && session_) history_.push_back(session_->source().target);
    session = std::move(session_);
    slot_ = Slot::Empty;
  }
  auto owner = owner_.lock();
  if (matches) {
    VESK_LOG_INFO(kTarget, "{} finished", display_);
    mark_checked();
    return;
  }
  VESK_LOG_ERROR(kTarget, "{} got bytes that do not match the chunk id from {}", display_,
                 session ? session->source().target.to_string() : std::string("no session"));
  // Left in place, the bad pieces would make every later download of this chunk over the same
  // cache look finished and fail the same way, whichever source it asks.
  cache_.stream().clear();
  const ZarvyError unmatch(ZarvyErrorCode::Unmatch, "chunk id mismatch");
  if (session) session->cancel_by_error(unmatch);
  if (owner) (void)owner->cancel_by_error(unmatch);
}

void ChunkDownloaderImpl::on_drain(uint32_t) {
  auto owner = owner_.lock();
  if (!owner) return;
  std::weak_ptr<ChunkDownloaderImpl> weak = weak_from_this();
  owner->context().update_at([weak](uint64_t t) {
    if (auto self = weak.lock()) self->drain_with(t);
  });
}

void ChunkDownloaderImpl::drain_with(uint64_t update_at) {
  Op op;
  {
    std::unique_lock l(lock_);
    if (phase_ != Phase::Downloading || pending_query_) return;
    switch (slot_) {
      case Slot::Empty:
        // An unchanged stamp means the context has nothing new to say: with update_at_ at 5, a
        // stamp of 5 does nothing and 7 posts a query. A canceled session, below, is replaced
        // whatever the stamp.
        if (update_at != update_at_) op = post_query_locked(false);
        break;
      case Slot::Starting:
        break;
      case Slot::Running: {
        const auto state = session_->state();
        if (state.kind == DownloadSessionState::Kind::Downloading) {
          if (update_at != update_at_) op = post_query_locked(true);
        } else if (state.kind == DownloadSessionState::Kind::Canceled) {
          op = give_up_locked(session_->source().target);
        }
        break;
      }
    }
  }
  run(std::move(op));
}

DownloadSourceFilter ChunkDownloaderImpl::normal_filter_locked() const {
  DownloadSourceFilter f;
  f.exclude_target = history_;
  f.include_codec = std::vector<ChunkCodecDesc>{ChunkCodecDesc::stream()};
  return f;
}

ChunkDownloaderImpl::Op ChunkDownloaderImpl::post_query_locked(bool current_source) {
  Op op;
  op.kind = Op::Kind::Query;
  op.id = next_op_id();
  op.filter = normal_filter_locked();
  // Narrowed to the running session's target and codec, the query asks whether the context still
  // offers that source; an empty answer makes query_answered() withdraw the session.
  if (current_source && session_) {
    op.filter.include_target = std::vector<DeviceId>{session_->source().target};
    op.filter.include_codec = std::vector<ChunkCodecDesc>{session_->source().codec_desc};
  }
  pending_query_ = op.id;
  return op;
}

ChunkDownloaderImpl::Op ChunkDownloaderImpl::give_up_locked(const DeviceId& target) {
  // `target` may refer into the session, so it is copied before the session is let go.
  history_.push_back(target);
  session_.reset();
  slot_ = Slot::Empty;
  return post_query_locked(false);
}

// Call it without lock_: a drain goes straight into the context on this thread. Query and Start
// are posted instead and find the downloader again through a weak pointer, so one dropped
// meanwhile does nothing.
void ChunkDownloaderImpl::run(Op op) {
  switch (op.kind) {
    case Op::Kind::None:
      return;
    case Op::Kind::Drain:
      // The task hands its context out read-only; telling it of the drain is the one write.
      if (auto owner = owner_.lock()) const_cast<DownloadContext&>(owner->context()).on_drain();
      return;
    case Op::Kind::Query:
    case Op::Kind::Start: {
      auto services = services_.lock();
      if (!services) return;
      std::weak_ptr<ChunkDownloaderImpl> weak = weak_from_this();
      const bool is_query = op.kind == Op::Kind::Query;
      services->post([weak, is_query, op = std::move(op)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        if (is_query) self->query(std::move(op));
        else self->start_session(std::move(op));
      });
      return;
    }
  }
}

void ChunkDownloaderImpl::query(Op op) {
  auto owner = owner_.lock();
  if (!owner) return;
  std::weak_ptr<ChunkDownloaderImpl> weak = weak_from_this();
  const uint32_t id = op.id;
  // The stamp is read before the sources. A change between the two calls leaves the older stamp
  // stored, so the next drain sees a difference and asks again; the other order would hide that
  // change. The captured owner keeps its context alive until the sources are asked for.
  owner->context().update_at([weak, id, filter = std::move(op.filter), owner](uint64_t t) {
    owner->context().sources_of(filter, 1, [weak, id, t](std::vector<DownloadSource> sources) {
      if (auto self = weak.lock()) self->query_answered(id, std::move(sources), t);
    });
  });
}

void ChunkDownloaderImpl::query_answered(uint32_t op_id, std::vector<DownloadSource> sources, uint64_t update_at) {
  VESK_LOG_INFO(kTarget, "{} return sources from context, op_id={}, sources={}, update_at={}", display_, op_id,
                sources.size(), update_at);
  Op op;
  std::shared_ptr<DownloadSession> withdrawn;
  {
    std::unique_lock l(lock_);
    if (phase_ != Phase::Downloading) return;
    if (!pending_query_ || *pending_query_ != op_id) {
      VESK_LOG_INFO(kTarget, "{} ignore queried sources for another query posted, op_id={}", display_, op_id);
      return;
    }
    pending_query_.reset();
    switch (slot_) {
      case Slot::Empty:
        // The stamp is kept even when no source came, so that drain_with() asks again once the
        // context's stamp differs.
        update_at_ = update_at;
        if (sources.empty()) {
          op.kind = Op::Kind::Drain;
        } else {
          op.kind = Op::Kind::Start;
          op.id = next_op_id();
          op.source = std::move(sources.front());
          op.update_at = update_at;
          // Claims the slot for this op; start_session() compares the id and installs its session
          // just when the claim still stands.
          slot_ = Slot::Starting;
          starting_op_ = op.id;
        }
        break;
      case Slot::Starting:
        VESK_LOG_INFO(kTarget, "{} ignore queried sources for another session starting, op_id={}", display_, op_id);
        break;
      case Slot::Running:
        // The answered query was the narrowed one. A source in the answer lets the session go on
        // and moves just the stamp; an empty answer gives the target up and asks for another.
        update_at_ = update_at;
        if (sources.empty()) {
          VESK_LOG_INFO(kTarget, "{} cancel current session for context updated, op_id={}, session={}", display_,
                        op_id, session_->to_string());
          withdrawn = session_;
          op = give_up_locked(session_->source().target);
        }
        break;
    }
  }
  if (withdrawn) withdrawn->cancel_by_error(ZarvyError(ZarvyErrorCode::Interrupted, "user canceled"));
  run(std::move(op));
}

void ChunkDownloaderImpl::start_session(Op op) {
  VESK_LOG_INFO(kTarget, "{} will start session, op_id={}", display_, op.id);
  auto services = services_.lock();
  auto owner = owner_.lock();
  if (!services || !owner) return;
  DownloadSource source = std::move(*op.source);
  ZarvyResult<std::shared_ptr<DownloadSession>> session = ZarvyError(ZarvyErrorCode::NotFound, "no channel");
  auto desc = session_desc_of(source.codec_desc, cache_.chunk());
  if (!desc) {
    session = desc.error();
  } else {
    source.codec_desc = *desc;
    auto channel = services->channels->create_channel(source);
    if (!channel) {
      session = channel.error();
    } else {
      session = (*channel)->download(cache_.chunk(), source, cache_.stream(), owner->context().referer(),
                                     owner->abs_group_path());
    }
  }
  Op next;
  bool installed = false;
  {
    std::unique_lock l(lock_);
    // The channel and session were made without lock_, so the download may have ended meanwhile.
    // If this op no longer owns the slot, a session it made is canceled below and a refusal is
    // ignored.
    const bool current = phase_ == Phase::Downloading && slot_ == Slot::Starting && starting_op_ == op.id;
    if (current && !session) {
      // Refused before it began: the source is given up like one whose session failed.
      VESK_LOG_WARN(kTarget, "{} session to {} refused: {}", display_, source.target.to_string(),
                    session.error().to_string());
      next = give_up_locked(source.target);
    } else if (current) {
      slot_ = Slot::Running;
      session_ = *session;
      installed = true;
    }
  }
  // Started after it is installed, so that a call back from the session meets Slot::Running, and
  // outside the lock such a call would take.
  if (installed) {
    VESK_LOG_INFO(kTarget, "{} will start session, op_id={}, session={}", display_, op.id, (*session)->to_string());
    (*session)->start();
  } else if (session) {
    (*session)->cancel_by_error(ZarvyError(ZarvyErrorCode::Interrupted, "user canceled"));
  }
  run(std::move(next));
}

uint32_t ChunkDownloaderImpl::calc_speed(uint64_t now) {
  // The copied pointer keeps the session alive through the call without holding lock_; with no
  // session the speed is 0.
  auto s = session();
  return s ? s->calc_speed(now) : 0;
}

uint32_t ChunkDownloaderImpl::cur_speed() const {
  auto s = session();
  return s ? s->cur_speed() : 0;
}

uint32_t ChunkDownloaderImpl::history_speed() const {
  auto s = session();
  return s ? s->history_speed() : 0;
}

}  // namespace vesk_wuq::ndn
