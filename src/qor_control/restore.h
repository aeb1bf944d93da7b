// The remote-restore side of the bind service: the four restore routes over the backup's
// remote-restore manager, with the rule of one task at a time (a finished task must be
// deleted before another can start) and checks on the owner's parameters before anything
// reaches the manager (the manager checks them again): task id [A-Za-z0-9_-]{1,64}, restore
// root equal to or under the device's root, isolate a plain name, archive URL http or https.
//
//   RestoreController rc(manager, root);
//   POST /restore           -> rc.process_create_remote_restore_task_request(req)
//   GET /restore/:task_id   -> rc.process_get_remote_restore_task_status_request(req)
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "vesk_backup/restore/remote_restore.h"
#include "vesk_base/base/error.h"
#include "vesk_util/interface/http_server.h"

namespace qor_control {

using vesk_backup::RemoteRestoreParams;
using vesk_base::ZarvyResult;

// Restore bodies are small: a longer one is refused before it is read.
inline constexpr uint64_t kMaxRestoreBody = 64 * 1024;

// The body of POST /restore; failures are InvalidData with the reader's text.
ZarvyResult<RemoteRestoreParams> parse_restore_params(std::string_view text);

class RestoreController {
 public:
  RestoreController(std::shared_ptr<vesk_backup::RemoteRestoreManager> manager, std::filesystem::path root);

  // Refuses (AlreadyExists) while any task is listed; the test and the start are one step.
  ZarvyResult<void> start_remote_restore(RemoteRestoreParams params);
  // InvalidParam naming the field at fault.
  ZarvyResult<void> check_params(const RemoteRestoreParams& params) const;
  vesk_async_h1::Task<ZarvyResult<void>> abort_task(std::string id);

  vesk_util::Task<vesk_util::Response> process_create_remote_restore_task_request(vesk_util::HttpRequest req);
  vesk_util::Task<vesk_util::Response> process_get_remote_restore_task_status_request(vesk_util::HttpRequest req);
  vesk_util::Task<vesk_util::Response> process_get_remote_restore_task_list_request(vesk_util::HttpRequest req);
  vesk_util::Task<vesk_util::Response> process_abort_remote_restore_task_request(vesk_util::HttpRequest req);

  vesk_backup::RemoteRestoreManager& manager() { return *manager_; }

 private:
  std::shared_ptr<vesk_backup::RemoteRestoreManager> manager_;
  std::filesystem::path root_;
  std::mutex start_mu_;  // never held across a co_await
};

}  // namespace qor_control
