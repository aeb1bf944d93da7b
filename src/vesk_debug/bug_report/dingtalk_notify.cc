#include "vesk_debug/bug_report/dingtalk_notify.h"

#include <nlohmann/json.hpp>

#include "vesk_base/base/log.h"
#include "vesk_debug/bug_report/http_post.h"
#include "vesk_debug/build_info.h"

namespace vesk_debug {
namespace {
constexpr std::string_view kTarget = "vesk_debug::bug_report::dingtalk_notify";
}

std::unique_ptr<DingtalkNotifier> DingtalkNotifier::create(std::string_view address) {
  VESK_LOG_INFO(kTarget, "new dingtalk bug reporter: {}", redact_access_token(address));
  if (!ParsedUrl::parse(address)) {
    VESK_LOG_ERROR(kTarget, "invalid dingtalk address, reporter skipped: {}", redact_access_token(address));
    return nullptr;
  }
  return std::unique_ptr<DingtalkNotifier>(new DingtalkNotifier(std::string(address)));
}

std::string DingtalkNotifier::message_text(const PanicReportRequest& r) {
  return "VESK service panic report: \nproduct:" + r.product_name + "\nservice:" + r.service_name +
         "\nbin:" + r.exe_name + "\nchannel:" + r.channel + "\ntarget:" + r.target + "\nversion:" + r.version +
         "\nmsg:" + r.info_to_string();
}

std::string DingtalkNotifier::request_body(const PanicReportRequest& r, bool at_all) {
  nlohmann::ordered_json j;
  j["at"]["atMobiles"] = nlohmann::ordered_json::array();
  j["at"]["isAtAll"] = at_all;
  j["msgtype"] = "text";
  j["text"]["content"] = message_text(r);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

vesk_base::ZarvyResult<void> DingtalkNotifier::notify(std::string_view product_name, std::string_view service_name,
                                                      const VeskPanicInfo& info) {
  auto report = PanicReportRequest::create(product_name, service_name, info);
  bool at_all = build_info().channel != VeskChannel::Nightly;
  auto resp = http_post({url_, "application/json", request_body(report, at_all)});
  if (!resp) {
    auto text = "report to dingtalk error! " + resp.error().to_string();
    VESK_LOG_ERROR(kTarget, "{}", text);
    return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::Unknown, std::move(text));
  }
  if (resp->status >= 200 && resp->status < 300) {
    VESK_LOG_INFO(kTarget, "report to dingtalk success! status={}", resp->status);
  } else {
    VESK_LOG_ERROR(kTarget, "report to dingtalk failed! status={}, msg={}", resp->status, resp->body);
  }
  return {};
}

}  // namespace vesk_debug
