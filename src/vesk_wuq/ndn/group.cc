/*
 * Keeps one node of a task tree in one of three states, Running, Done or an error, and answers
 * queries from the state it finds. Children enter through add_task; each calc_speed pass sums
 * their speeds and bytes, drops those that ended and moves a closed group with nothing running to
 * Done. Cancelling moves a running group to the error state. Both ends are final, as no method
 * puts Running back. The old Running is moved into a local that outlives the lock, so its child
 * handles are released outside it.
 */
#include "vesk_wuq/ndn/group.h"

#include <mutex>
#include <unordered_set>

#include "vesk_base/base/time.h"

namespace vesk_wuq::ndn {

template <class Base>
ZarvyResult<std::shared_ptr<TaskGroup<Base>>> TaskGroup<Base>::create(const HistorySpeedConfig& speed,
                                                                       const vesk_base::Clock& clock) {
  VESK_TRY(HistorySpeed history,
           HistorySpeed::create(0, speed, vesk_base::system_time_to_zarvy_time(clock.system_now())));
  return std::make_shared<TaskGroup>(speed, clock, std::move(history));
}

template <class Base>
TaskGroup<Base>::TaskGroup(const HistorySpeedConfig& config, const vesk_base::Clock& clock, HistorySpeed history)
    : config_(config), clock_(clock), state_(Running{{}, std::move(history), 0, 0, {}, false}) {}

template <class Base>
NdnTaskState TaskGroup<Base>::state() const {
  std::shared_lock guard(lock_);
  if (std::holds_alternative<Running>(state_)) return NdnTaskState::running();
  if (std::holds_alternative<Done>(state_)) return NdnTaskState::finished();
  return NdnTaskState::failed(std::get<ZarvyError>(state_));
}

template <class Base>
NdnTaskControlState TaskGroup<Base>::control_state() const {
  std::shared_lock guard(lock_);
  // canceled_ is separate from state_: a group canceled after it finished reports Canceled here
  // while state() still says finished.
  return canceled_ ? NdnTaskControlState::Canceled : NdnTaskControlState::Normal;
}

template <class Base>
uint32_t TaskGroup<Base>::cur_speed() const {
  std::shared_lock guard(lock_);
  auto* r = std::get_if<Running>(&state_);
  return r ? r->history.latest() : 0;
}

template <class Base>
uint32_t TaskGroup<Base>::history_speed() const {
  std::shared_lock guard(lock_);
  auto* r = std::get_if<Running>(&state_);
  return r ? r->history.average() : 0;
}

// Gives the total stored by the last calc_speed pass, not a live sum. A failed group gives 0, as
// its total went with Running.
template <class Base>
uint64_t TaskGroup<Base>::transfered() const {
  std::shared_lock guard(lock_);
  if (auto* r = std::get_if<Running>(&state_)) return r->total;
  if (auto* d = std::get_if<Done>(&state_)) return d->total;
  return 0;
}

template <class Base>
ZarvyResult<void> TaskGroup<Base>::add_task(std::optional<std::string> name, Child task) {
  Child replaced;  // dropped after the lock
  std::unique_lock guard(lock_);
  auto* r = std::get_if<Running>(&state_);
  if (!r || r->closed) return ZarvyError(ZarvyErrorCode::ErrorState);
  r->children.push_back(task);
  if (name) {
    auto [it, inserted] = r->names.try_emplace(*name, task);
    if (!inserted) {
      // Only the name moves to the new task. The replaced one stays in `children`, so its bytes
      // keep counting and a later calc_speed drops it once it has ended.
      replaced = std::move(it->second);
      (void)replaced->cancel();
      it->second = std::move(task);
    }
  }
  guard.unlock();
  return {};
}

// The name table resolves the first piece and each task found resolves the next, so "a/b", "a//b"
// and "a/b/" reach the same task. An empty path is the group itself.
template <class Base>
typename TaskGroup<Base>::Child TaskGroup<Base>::sub_task(std::string_view path) {
  if (path.empty()) return this->shared_from_this();
  const size_t cut = path.find('/');
  const std::string first(path.substr(0, cut));
  // Held while the children are asked, so locks nest from parent to child; a child calling up into
  // this group under its own lock could deadlock.
  std::shared_lock guard(lock_);
  auto* r = std::get_if<Running>(&state_);
  if (!r) return nullptr;
  auto it = r->names.find(first);
  if (it == r->names.end()) return nullptr;
  Child current = it->second;
  std::string_view rest = cut == std::string_view::npos ? std::string_view() : path.substr(cut + 1);
  // Each piece in turn; an empty piece names the current task itself.
  while (cut != std::string_view::npos) {
    const size_t next = rest.find('/');
    const std::string_view piece = rest.substr(0, next);
    if (!piece.empty()) {
      current = current->sub_task(piece);
      if (!current) return nullptr;
    }
    if (next == std::string_view::npos) break;
    rest = rest.substr(next + 1);
  }
  return current;
}

// Ended children leave their bytes in left_bytes, so the total doesn't fall when they are dropped.
// If one child ends at 500 bytes while another has 200, the total is 700; when the second reaches
// 300, the next pass gives 500 + 300 = 800.
template <class Base>
uint32_t TaskGroup<Base>::calc_speed(uint64_t now) {
  std::vector<Child> old;  // the previous list: handles on ended children die after the lock
  std::vector<Child> unnamed;  // and so do the name table's
  std::optional<Running> finished;
  uint64_t speed = 0;
  {
    std::unique_lock guard(lock_);
    auto* r = std::get_if<Running>(&state_);
    if (!r) return 0;
    std::vector<Child> running;
    std::unordered_set<const Base*> left;
    uint64_t running_bytes = 0;
    for (const Child& child : r->children) {
      speed += child->calc_speed(now);
      // Read after the child's calc_speed, because that call is what can finish a closed subgroup;
      // such a child is then dropped in this same pass.
      const NdnTaskState s = child->state();
      const uint64_t bytes = child->transfered();
      if (s.kind == NdnTaskState::Kind::Error || s.kind == NdnTaskState::Kind::Finished) {
        r->left_bytes += bytes;
        left.insert(child.get());
      } else {
        running.push_back(child);
        running_bytes += bytes;
      }
    }
    // A child that left is forgotten by name too: the root groups live as long as the stack,
    // and a name table that kept every finished task (and what it holds) grew with each one.
    if (!left.empty()) {
      for (auto it = r->names.begin(); it != r->names.end();) {
        // Matched by pointer, not by name, so a name since given to a newer child keeps its entry.
        if (left.count(it->second.get()) == 0) {
          ++it;
        } else {
          // The handle is moved out before the erase, otherwise the last one on a child could run
          // its destructor under the lock.
          unnamed.push_back(std::move(it->second));
          it = r->names.erase(it);
        }
      }
    }
    r->total = running_bytes + r->left_bytes;
    // Summed in 64 bits and then capped: two children at 3,000,000,000 each are recorded as
    // 4,294,967,295 instead of wrapping.
    const uint32_t clamped = speed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(speed);
    r->history.update(clamped, now);
    old.swap(r->children);
    // An open group stays Running even with no children, so more tasks can still be added.
    if (running.empty() && r->closed) {
      // Copied out first, as assigning Done destroys the Running that r points into.
      const uint64_t total = r->total;
      finished = std::move(*r);
      state_ = Done{total};
    } else {
      r->children = std::move(running);
    }
  }
  return speed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(speed);
}

template <class Base>
size_t TaskGroup<Base>::running_count() const {
  std::shared_lock guard(lock_);
  auto* r = std::get_if<Running>(&state_);
  return r ? r->children.size() : 0;
}

template <class Base>
size_t TaskGroup<Base>::named_count() const {
  std::shared_lock guard(lock_);
  auto* r = std::get_if<Running>(&state_);
  return r ? r->names.size() : 0;
}

// An empty group is Done at once. Otherwise this only bars new tasks, and the group finishes in
// the calc_speed pass that finds no child running. Closing an ended group does nothing.
template <class Base>
ZarvyResult<void> TaskGroup<Base>::close(bool recursive) {
  std::vector<Child> children;
  std::optional<Running> finished;
  {
    std::unique_lock guard(lock_);
    auto* r = std::get_if<Running>(&state_);
    if (!r) return {};
    if (recursive) children = r->children;
    r->closed = true;
    if (r->children.empty()) {
      const uint64_t total = r->total;
      finished = std::move(*r);
      state_ = Done{total};
    }
  }
  for (const Child& child : children) (void)child->close(true);
  return {};
}

template <class Base>
ZarvyResult<NdnTaskControlState> TaskGroup<Base>::cancel_with(ZarvyError error) {
  std::vector<DownloadTask::CanceledDone> waiters;
  std::vector<Child> children;
  std::optional<Running> failed;
  {
    std::unique_lock guard(lock_);
    // Only the first cancel takes the waiters, so each runs once. This also happens on a group
    // that is already Done, whose state then stays as it is.
    if (!canceled_) {
      canceled_ = true;
      waiters.swap(cancel_waiters_);
    }
    if (auto* r = std::get_if<Running>(&state_)) {
      // Copied before the move, since the list is still needed for the calls made after the lock.
      children = r->children;
      failed = std::move(*r);
      state_ = error;
    }
  }
  // Waiters get UserCanceled whatever `error` says, and run unlocked so they may call back into
  // the group.
  for (auto& w : waiters) w(ZarvyError(ZarvyErrorCode::UserCanceled));
  for (const Child& child : children) {
    if constexpr (kDownload) {
      (void)child->cancel_by_error(error);
    } else {
      (void)child->cancel();
    }
  }
  return NdnTaskControlState::Canceled;
}

// A canceled download group ends with Interrupted, an upload group with UserCanceled.
template <class Base>
ZarvyResult<NdnTaskControlState> TaskGroup<Base>::cancel() {
  if constexpr (kDownload) {
    return cancel_by_error(ZarvyError(ZarvyErrorCode::Interrupted, "user canceled"));
  } else {
    return cancel_with(ZarvyError(ZarvyErrorCode::UserCanceled, "cancel invoked"));
  }
}

template <class Base>
ZarvyResult<NdnTaskControlState> TaskGroup<Base>::cancel_by_error(ZarvyError error) {
  if constexpr (kDownload) {
    return cancel_with(std::move(error));
  } else {
    // An upload group ignores the error: nothing is canceled and its state stays as it was.
    return NdnTaskControlState::Normal;
  }
}

// A returned error means the group was already canceled and `done` will not run; nullopt means it
// is kept for the first cancel. Checking and storing under one lock leaves no gap for a cancel to
// miss the waiter.
template <class Base>
std::optional<ZarvyError> TaskGroup<Base>::on_user_canceled(DownloadTask::CanceledDone done) {
  std::unique_lock guard(lock_);
  if (canceled_) return ZarvyError(ZarvyErrorCode::UserCanceled);
  cancel_waiters_.push_back(std::move(done));
  return std::nullopt;
}

// The header declares these two extern, so the member bodies are instantiated here; another Base
// would need its own line.
template class TaskGroup<DownloadTask>;
template class TaskGroup<UploadTask>;

}  // namespace vesk_wuq::ndn
