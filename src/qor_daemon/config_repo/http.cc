#include "qor_daemon/config_repo/http.h"

#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"
#include "vesk_base/base/utf8.h"

namespace qor_daemon {
namespace {
constexpr std::string_view kTarget = "qor_daemon::config_repo::http";
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;

}  // namespace

vesk_runtime::Task<vesk_base::ZarvyResult<std::string>> DeviceConfigHttpRepo::fetch() {
  VESK_CO_TRY(vesk_async_h1::Response res, co_await base_.request("device-config.toml"));
  const std::string url = base_.url().to_string();
  if (res.status < 200 || res.status > 299) {
    co_return vesk_base::logged_error(
        kTarget, ZarvyErrorCode::Failed,
        "fetch device config from http repo failed! status=" + std::to_string(res.status) + ", url=" + url);
  }
  auto body = co_await res.body.read_string(kMaxBody);
  if (body && !vesk_base::is_valid_utf8(*body))
    body = ZarvyError(ZarvyErrorCode::InvalidData, "invalid utf-8 sequence");
  if (!body) {
    co_return vesk_base::logged_error(
        kTarget, ZarvyErrorCode::Failed,
        "fetch device config response body string from http repo failed! url=" + url + ", " + body.error().msg());
  }
  co_return std::move(body).value();
}

}  // namespace qor_daemon
