// The two task trees of a stack: the download root and the upload root, each a group under
// which tasks and groups are addressed by "/"-separated paths. A task added without a name of
// its own is named by the root's counter in decimal.
//
//   VESK_TRY(RootTask root, RootTask::create(config.ndn.channel.history_speed, alarms.clock()));
//   VESK_TRY(std::string path, root.download().add_task("app/file/", task));  // "app/file/1234"
//   VESK_TRY(auto paths, root.upload().add_task({}, session));                 // {"/5678"}
//   VESK_TRY(auto where, root.download().makesure_path("a/b/c"));  // group a/b/, name c
//
// The roots take no lock of their own; their counters are atomic.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk_wuq/ndn/group.h"

namespace vesk_wuq::ndn {

// A path cut into its group part and its name: "a/b/c" is (a/b/, c), "/a/b" is (/a/, b),
// "c" is (/, c), "a/b/" is (a/b/, none), "" is (/, none). `pieces` are the group's path
// pieces from the root down, empty ones kept.
struct SplitPath {
  std::vector<std::string> pieces;
  std::string abs_group_path;
  std::optional<std::string> name;
};
SplitPath split_task_path(std::string_view path);

template <class Base>
class TaskRoot {
 public:
  using Group = TaskGroup<Base>;
  struct Found {
    std::shared_ptr<Base> group;
    std::string abs_path;
    std::optional<std::string> name;
  };

  // `seed` is the counter's start; RootTask draws it at random.
  TaskRoot(std::shared_ptr<Group> root, uint32_t seed) : root_(std::move(root)), counter_(seed) {}

  // The group a path names, made on the way where missing (with the root's speed settings).
  ZarvyResult<Found> makesure_path(std::string_view path);
  const std::shared_ptr<Group>& group() const { return root_; }

 protected:
  // The name of a task added under `found`: its own, or the counter's next value.
  std::string name_for(const Found& found);

  std::shared_ptr<Group> root_;
  std::atomic<uint32_t> counter_;
};

class DownloadRoot : public TaskRoot<DownloadTask> {
 public:
  using TaskRoot::TaskRoot;
  // Adds `task` at `path` and tells it its absolute path (which starts a download); gives it.
  ZarvyResult<std::string> add_task(std::string_view path, const std::shared_ptr<DownloadTask>& task);
};

class UploadRoot : public TaskRoot<UploadTask> {
 public:
  using TaskRoot::TaskRoot;
  // Adds `task` under every path that takes it (no path: the root); Failed when none does.
  ZarvyResult<std::vector<std::string>> add_task(const std::vector<std::string>& paths,
                                                 const std::shared_ptr<UploadTask>& task);
};

// The roots of one stack.
class RootTask {
 public:
  // Its groups read `clock` (the service's; it outlives them).
  static ZarvyResult<RootTask> create(const HistorySpeedConfig& speed, const vesk_base::Clock& clock);
  DownloadRoot& download() const { return impl_->download; }
  UploadRoot& upload() const { return impl_->upload; }

 private:
  struct Impl {
    Impl(std::shared_ptr<DownloadRoot::Group> down, uint32_t down_seed,
         std::shared_ptr<UploadRoot::Group> up, uint32_t up_seed)
        : download(std::move(down), down_seed), upload(std::move(up), up_seed) {}
    DownloadRoot download;
    UploadRoot upload;
  };
  explicit RootTask(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

extern template class TaskRoot<DownloadTask>;
extern template class TaskRoot<UploadTask>;

}  // namespace vesk_wuq::ndn
