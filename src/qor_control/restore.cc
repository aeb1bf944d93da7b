#include "qor_control/restore.h"

#include <chrono>
#include <system_error>

#include "qor_control/json_read.h"
#include "qor_control/requestor_helper.h"
#include "vesk_backup/remote_restore/def.h"
#include "vesk_async_h1/http/headers.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"
#include "vesk_base/codec/json_codec.h"
#include "vesk_runtime/runtime.h"

namespace qor_control {

namespace fs = std::filesystem;
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_util::HttpRequest;
using vesk_util::Response;
using vesk_util::Task;

namespace {

constexpr std::string_view kTarget = "qor_control::restore";
constexpr auto kBodyReadLimit = std::chrono::seconds(30);

std::string ids_debug(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += nlohmann::json(ids[i]).dump();
  }
  return out + "]";
}

ZarvyResult<std::string> task_id_param(const HttpRequest& req) {
  std::string_view id = req.param("task_id");
  if (id.empty()) {
    std::string msg = "invalid task_id segment: task_id param missing";
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return ZarvyError(ZarvyErrorCode::InvalidFormat, std::move(msg));
  }
  return std::string(id);
}

}  // namespace

ZarvyResult<RemoteRestoreParams> parse_restore_params(std::string_view text) {
  // The array form holds the values in this order.
  VESK_TRY(RecordFields f, read_record(text, {"id", "vesk_root", "isolate", "password", "remote_archive"}));
  RemoteRestoreParams p;
  VESK_TRY(p.id, f.string(0));
  VESK_TRY(p.vesk_root, f.optional_string(1));
  VESK_TRY(p.isolate, f.optional_string(2));
  VESK_TRY(p.password, f.optional_string(3));
  VESK_TRY(p.remote_archive, f.string(4));
  return p;
}

RestoreController::RestoreController(std::shared_ptr<vesk_backup::RemoteRestoreManager> manager, fs::path root)
    : manager_(std::move(manager)), root_(std::move(root)) {}

ZarvyResult<void> RestoreController::check_params(const RemoteRestoreParams& p) const {
  return vesk_backup::check_remote_restore_params(p, root_);
}

ZarvyResult<void> RestoreController::start_remote_restore(RemoteRestoreParams params) {
  std::lock_guard g(start_mu_);
  std::vector<std::string> ids = manager_->get_tasks();
  if (!ids.empty()) {
    std::string msg = "restore task already exists: " + ids_debug(ids);
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return ZarvyError(ZarvyErrorCode::AlreadyExists, std::move(msg));
  }
  return manager_->start_remote_restore(std::move(params));
}

vesk_async_h1::Task<ZarvyResult<void>> RestoreController::abort_task(std::string id) {
  co_return co_await manager_->abort_task(std::move(id));
}

Task<Response> RestoreController::process_create_remote_restore_task_request(HttpRequest req) {
  auto read = req.req.body.read_string(kMaxRestoreBody);
  auto body = co_await vesk_runtime::timeout(kBodyReadLimit, std::move(read));
  ZarvyResult<RemoteRestoreParams> params =
      body ? parse_restore_params(*body) : ZarvyResult<RemoteRestoreParams>(std::move(body).error());
  if (!params) {
    std::string msg = "parse restore params error: " + params.error().msg();
    VESK_LOG_ERROR(kTarget, "{}", msg);
    bool too_large = params.error().code() == ZarvyErrorCode::OutOfLimit;
    Response r = text_answer(std::move(msg), too_large ? 413 : 400);
    // What is left of a refused body is not worth reading.
    if (too_large || !body) r.headers.insert("connection", "close");
    co_return r;
  }
  if (auto ok = check_params(*params); !ok) co_return RequestorHelper::trans_error(std::move(ok).error());
  auto started = start_remote_restore(std::move(*params));
  if (!started) co_return RequestorHelper::trans_error(std::move(started).error());
  co_return Response(200);
}

Task<Response> RestoreController::process_get_remote_restore_task_status_request(HttpRequest req) {
  auto id = task_id_param(req);
  if (!id) co_return RequestorHelper::trans_error(std::move(id).error());
  auto status = manager_->get_task_status(*id);
  if (!status) co_return RequestorHelper::trans_error(std::move(status).error());
  co_return json_answer(200, status->to_json());
}

Task<Response> RestoreController::process_get_remote_restore_task_list_request(HttpRequest) {
  nlohmann::json ids = manager_->get_tasks();
  co_return json_answer(200, ids.dump());
}

Task<Response> RestoreController::process_abort_remote_restore_task_request(HttpRequest req) {
  auto id = task_id_param(req);
  if (!id) co_return RequestorHelper::trans_error(std::move(id).error());
  auto aborted = co_await abort_task(std::move(*id));
  if (!aborted) co_return RequestorHelper::trans_error(std::move(aborted).error());
  co_return json_answer(200, "null");
}

}  // namespace qor_control
