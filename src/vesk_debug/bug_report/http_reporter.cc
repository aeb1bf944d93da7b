#include "vesk_debug/bug_report/http_reporter.h"

#include "vesk_base/base/log.h"

namespace vesk_debug {
namespace {
constexpr std::string_view kTarget = "vesk_debug::bug_report::http_reporter";
}

std::unique_ptr<HttpBugReporter> HttpBugReporter::create(std::string_view address) {
  VESK_LOG_INFO(kTarget, "new http bug reporter: {}", address);
  auto url = ParsedUrl::parse(address);
  if (!url) {
    VESK_LOG_ERROR(kTarget, "invalid http bug reporter address, reporter skipped: {}", address);
    return nullptr;
  }
  return std::unique_ptr<HttpBugReporter>(new HttpBugReporter(std::move(*url)));
}

vesk_base::ZarvyResult<void> HttpBugReporter::notify(std::string_view product_name, std::string_view service_name,
                                                     const VeskPanicInfo& info) {
  (void)post(PanicReportRequest::create(product_name, service_name, info));
  return {};
}

vesk_base::ZarvyResult<void> HttpBugReporter::post(const PanicReportRequest& report) {
  auto url = url_.resolve_segment(report.info.hash);
  auto resp = http_post({url.to_string(), "application/json", report.to_json()});
  if (!resp) return std::move(resp).error();
  if (resp->status == 200) {
    VESK_LOG_INFO(kTarget, "post to http notify addr success");
    return {};
  }
  std::string text = fmt::format("post to http notify addr failed! addr={}, status={}, msg={}", url_.to_string(),
                                 resp->status, resp->body);
  VESK_LOG_ERROR(kTarget, "{}", text);
  return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::Unknown, std::move(text));
}

}  // namespace vesk_debug
