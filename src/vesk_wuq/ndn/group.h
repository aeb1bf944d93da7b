// Download and upload groups: the inner nodes of the task trees. A group holds tasks, reports
// their summed speed and bytes as its own, passes cancelling and closing on to them, and lets
// them be found by name. The scheduling pass's calc_speed is what drops ended children, from
// the running list and the name table alike, and lets a closed group finish.
//
//   VESK_TRY(auto group, DownloadGroup::create(config.ndn.channel.history_speed, clock));
//   VESK_TRY(group->add_task("a", child));          // ErrorState once closed or ended
//   auto found = group->sub_task("a/b");
//   uint32_t speed = group->calc_speed(now);
//   (void)group->close(true);                       // Finished once no child runs
//
// One reader-writer lock per group. Children are called under it (calc_speed, sub_task, the
// cancel of a replaced child), closed and canceled after it; handles that may be the last one
// on a child are dropped only after it is released.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "vesk_base/base/clock.h"
#include "vesk_wuq/ndn/history_speed.h"
#include "vesk_wuq/ndn/task.h"

namespace vesk_wuq::ndn {

template <class Base>
class TaskGroup final : public Base, public std::enable_shared_from_this<TaskGroup<Base>> {
 public:
  using Child = std::shared_ptr<Base>;
  static constexpr bool kDownload = std::is_same_v<Base, DownloadTask>;

  // A running, empty group whose speed history starts at `clock`'s time (its owner's; it
  // outlives the group). Refuses a speed setting with a sample period of 0.
  static ZarvyResult<std::shared_ptr<TaskGroup>> create(const HistorySpeedConfig& speed, const vesk_base::Clock& clock);

  NdnTaskState state() const;
  NdnTaskControlState control_state() const;
  ZarvyResult<NdnTaskControlState> cancel();
  ZarvyResult<NdnTaskControlState> cancel_by_error(ZarvyError error);
  ZarvyResult<void> close(bool recursive);
  uint32_t cur_speed() const;
  uint32_t history_speed() const;
  uint64_t transfered() const;

  ZarvyResult<void> add_task(std::optional<std::string> name, Child task);
  Child sub_task(std::string_view path);
  uint32_t calc_speed(uint64_t now);
  // The slot of DownloadTask (an upload group has it too, unused). The members above and this
  // one override the slots of `Base`; `override` is left out as only one kind has this slot.
  std::optional<ZarvyError> on_user_canceled(DownloadTask::CanceledDone done);

  const HistorySpeedConfig& speed_config() const { return config_; }
  const vesk_base::Clock& clock() const { return clock_; }
  // The children a running group holds: in its running list, and in its name table.
  size_t running_count() const;
  size_t named_count() const;

  TaskGroup(const HistorySpeedConfig& config, const vesk_base::Clock& clock, HistorySpeed history);

 private:
  struct Running {
    std::unordered_map<std::string, Child> names;
    HistorySpeed history;
    uint64_t left_bytes = 0;
    uint64_t total = 0;
    std::vector<Child> children;
    bool closed = false;
  };
  struct Done {
    uint64_t total;
  };
  using State = std::variant<Running, Done, ZarvyError>;

  // Marks Canceled, fails a running group with `error`, then (after the lock) wakes the waiters
  // and passes the cancel on to the running children.
  ZarvyResult<NdnTaskControlState> cancel_with(ZarvyError error);

  const HistorySpeedConfig config_;
  const vesk_base::Clock& clock_;
  mutable std::shared_mutex lock_;
  State state_;
  bool canceled_ = false;
  std::vector<DownloadTask::CanceledDone> cancel_waiters_;
};

class DownloadGroup final {
 public:
  static ZarvyResult<std::shared_ptr<TaskGroup<DownloadTask>>> create(const HistorySpeedConfig& c,
                                                                      const vesk_base::Clock& clock) {
    return TaskGroup<DownloadTask>::create(c, clock);
  }
};

class UploadGroup final {
 public:
  static ZarvyResult<std::shared_ptr<TaskGroup<UploadTask>>> create(const HistorySpeedConfig& c,
                                                                    const vesk_base::Clock& clock) {
    return TaskGroup<UploadTask>::create(c, clock);
  }
};

extern template class TaskGroup<DownloadTask>;
extern template class TaskGroup<UploadTask>;

}  // namespace vesk_wuq::ndn
