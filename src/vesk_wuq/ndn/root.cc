/*
 * Places tasks in the download and upload trees by slash-separated path. split_task_path cuts the
 * path into group names and a task name, makesure_path walks from the root and creates the groups
 * it lacks, and name_for supplies a number when the path gives no name. The add_task methods then
 * attach the task to the last group and return its full path.
 */
#include "vesk_wuq/ndn/root.h"

#include <random>

namespace vesk_wuq::ndn {

// "a/b/c" gives pieces a and b, name c and group path "a/b/"; "a/b/" gives the same without a
// name. Both "c" and "/c" give group path "/".
SplitPath split_task_path(std::string_view path) {
  SplitPath out;
  if (path.empty()) {
    out.abs_group_path.push_back('/');
    return out;
  }
  size_t from = 0;
  for (;;) {
    const size_t cut = path.find('/', from);
    if (cut == std::string_view::npos) {
      const std::string_view last = path.substr(from);
      if (!last.empty()) out.name = std::string(last);
      break;
    }
    out.pieces.emplace_back(path.substr(from, cut - from));
    from = cut + 1;
  }
  for (size_t i = 0; i < out.pieces.size(); ++i) {
    if (i) out.abs_group_path += '/';
    out.abs_group_path += out.pieces[i];
  }
  out.abs_group_path += '/';
  return out;
}

template <class Base>
ZarvyResult<typename TaskRoot<Base>::Found> TaskRoot<Base>::makesure_path(std::string_view path) {
  SplitPath split = split_task_path(path);
  std::shared_ptr<Base> current = root_;
  for (const std::string& piece : split.pieces) {
    if (piece.empty()) continue;
    if (auto child = current->sub_task(piece)) {
      current = std::move(child);
      continue;
    }
    VESK_TRY(std::shared_ptr<Group> made, Group::create(root_->speed_config(), root_->clock()));
    VESK_TRY(current->add_task(piece, made));
    current = std::move(made);
  }
  return Found{std::move(current), std::move(split.abs_group_path), std::move(split.name)};
}

// The counter moves on even when the path has a name: from 41, an unnamed task is "42", a named
// one uses up 43, and the next unnamed one is "44".
template <class Base>
std::string TaskRoot<Base>::name_for(const Found& found) {
  const uint32_t next = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  return found.name ? *found.name : std::to_string(next);
}

ZarvyResult<std::string> DownloadRoot::add_task(std::string_view path,
                                                const std::shared_ptr<DownloadTask>& task) {
  VESK_TRY(Found found, makesure_path(path));
  const std::string name = name_for(found);
  VESK_TRY(found.group->add_task(name, task));
  std::string abs_path = found.abs_path + name;
  // Called only once the group has accepted the task, so a refused task is never told a path.
  task->on_post_add_to_root(abs_path);
  return abs_path;
}

// A path that fails is skipped, and the call fails only if no path took the task. No paths at all
// means the root, under a generated name.
ZarvyResult<std::vector<std::string>> UploadRoot::add_task(const std::vector<std::string>& paths,
                                                           const std::shared_ptr<UploadTask>& task) {
  static const std::vector<std::string> kRoot{std::string()};
  std::vector<std::string> added;
  for (const std::string& path : paths.empty() ? kRoot : paths) {
    auto found = makesure_path(path);
    if (!found.has_value()) continue;
    const std::string name = name_for(*found);
    if (!found->group->add_task(name, task).has_value()) continue;
    added.push_back(found->abs_path + name);
  }
  if (added.empty()) return ZarvyError(ZarvyErrorCode::Failed);
  return added;
}

ZarvyResult<RootTask> RootTask::create(const HistorySpeedConfig& speed, const vesk_base::Clock& clock) {
  VESK_TRY(auto down, DownloadGroup::create(speed, clock));
  VESK_TRY(auto up, UploadGroup::create(speed, clock));
  std::random_device rd;
  std::uniform_int_distribution<uint32_t> seed(1, 2147483646);
  const uint32_t down_seed = seed(rd);
  return RootTask(std::make_shared<Impl>(std::move(down), down_seed, std::move(up), seed(rd)));
}

template class TaskRoot<DownloadTask>;
template class TaskRoot<UploadTask>;

}  // namespace vesk_wuq::ndn
