// The interfaces every named-data task shares (NdnTask, DownloadTask, UploadTask), the values
// by which they report progress, and the filter that picks download sources.
//
//   std::shared_ptr<DownloadTask> task = ...;          // a handle; copies are new handles
//   if (task->state().kind == NdnTaskState::Kind::Finished) ...
//   (void)task->cancel();                               // Canceled, once and for good
//   auto err = task->on_user_canceled([](ZarvyError e) { ... });   // or at once when canceled
//
// Tasks are shared between threads; each guards its own state with one lock and wakes its
// waiters after releasing it. A group calls into its children under its lock, a task never
// calls its parent, so locks are taken from parent to child.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_base/objects/device.h"
#include "vesk_base/objects/named_object_id.h"
#include "vesk_wuq/ndn/types.h"

namespace vesk_wuq::ndn {

using vesk_base::DeviceId;

// The running state of a task.
struct NdnTaskState {
  enum class Kind : uint8_t { Running, Paused, Error, Finished };
  Kind kind = Kind::Running;
  std::optional<ZarvyError> error;  // with Error

  static NdnTaskState running() { return {}; }
  static NdnTaskState finished() { return {Kind::Finished, std::nullopt}; }
  static NdnTaskState failed(ZarvyError e) { return {Kind::Error, std::move(e)}; }
};

// What the user asked of a task: Normal until canceled, never back.
enum class NdnTaskControlState : uint8_t { Normal, Paused, Canceled };

class NdnTask {
 public:
  virtual ~NdnTask() = default;
  virtual NdnTaskState state() const = 0;
  virtual NdnTaskControlState control_state() const = 0;
  virtual ZarvyResult<NdnTaskControlState> pause() { return NdnTaskControlState::Normal; }
  // The default asks cancel_by_error with Interrupted "user canceled".
  virtual ZarvyResult<NdnTaskControlState> cancel();
  // The default drops the error and changes nothing.
  virtual ZarvyResult<NdnTaskControlState> cancel_by_error(ZarvyError) {
    return NdnTaskControlState::Normal;
  }
  virtual ZarvyResult<NdnTaskControlState> resume() { return NdnTaskControlState::Normal; }
  virtual ZarvyResult<void> close(bool /*recursive*/) { return {}; }
  virtual uint32_t cur_speed() const = 0;
  virtual uint32_t history_speed() const = 0;
  virtual uint64_t transfered() const = 0;
};

// A task of the download tree: chunk tasks, chunk-list tasks and download groups.
class DownloadTask : public NdnTask {
 public:
  using CanceledDone = std::function<void(ZarvyError)>;

  // UserCanceled (empty message) at once when canceled already; otherwise `done` runs with it
  // once the task is canceled.
  virtual std::optional<ZarvyError> on_user_canceled(CanceledDone done) = 0;
  // The default holds no children: NotSupport "no implement".
  virtual ZarvyResult<void> add_task(std::optional<std::string> name,
                                     std::shared_ptr<DownloadTask> task);
  virtual std::shared_ptr<DownloadTask> sub_task(std::string_view /*path*/) { return nullptr; }
  virtual void on_post_add_to_root(const std::string& /*abs_path*/) {}
  // The speed in bytes per second at `now` (zarvy microseconds), recorded in the history.
  virtual uint32_t calc_speed(uint64_t now) = 0;
};

// A task of the upload tree: upload sessions and upload groups.
class UploadTask : public NdnTask {
 public:
  virtual ZarvyResult<void> add_task(std::optional<std::string> name,
                                     std::shared_ptr<UploadTask> task);
  virtual std::shared_ptr<UploadTask> sub_task(std::string_view /*path*/) { return nullptr; }
  virtual uint32_t calc_speed(uint64_t now) = 0;
};

// One device a chunk can be fetched from, and how it is asked to cut the chunk.
struct DownloadSource {
  DeviceId target;
  std::shared_ptr<const vesk_base::DeviceDesc> desc;  // the device's description, when known
  ChunkCodecDesc codec_desc;
};

// Which sources a download may use.
struct DownloadSourceFilter {
  std::optional<std::vector<DeviceId>> exclude_target;
  std::optional<std::vector<DeviceId>> include_target;
  std::optional<std::vector<ChunkCodecDesc>> include_codec;

  // Whether a source of device `target` offering `codec` may be used. A filter with neither
  // include list accepts nothing. A codec that cannot be compared (Raptor) is not accepted.
  bool check(const DeviceId& target, const ChunkCodecDesc& codec) const;
  bool check(const DownloadSource& source) const { return check(source.target, source.codec_desc); }
};

// Where a download's data can come from; made by the application, shared between threads.
// The queries complete through callbacks, at once or later on any thread.
class DownloadContext {
 public:
  virtual ~DownloadContext() = default;
  virtual bool is_mergable() const { return true; }
  virtual std::unique_ptr<DownloadContext> clone_as_context() const = 0;
  // Sent with every Interest of the download.
  virtual std::optional<std::string> referer() const = 0;
  // The zarvy time at which the sources last changed.
  virtual void update_at(std::function<void(uint64_t)> done) const = 0;
  // At most `limit` sources, in the context's order, that pass `filter`.
  virtual void sources_of(const DownloadSourceFilter& filter, size_t limit,
                          std::function<void(std::vector<DownloadSource>)> done) const = 0;
  virtual void on_drain() {}
};

// A download task that reads data: chunk and chunk-list tasks.
class LeafDownloadTask : public DownloadTask {
 public:
  virtual uint8_t priority() const { return 1; }
  // The path on_post_add_to_root gave; none before the task was added.
  virtual std::optional<std::string> abs_group_path() const = 0;
  virtual const DownloadContext& context() const = 0;
  // Marks a downloading task finished.
  virtual void finish() = 0;
  virtual std::string to_string() const = 0;
};

}  // namespace vesk_wuq::ndn
