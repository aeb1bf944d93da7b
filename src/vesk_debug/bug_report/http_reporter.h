// Posts the JSON panic report to <address resolved with the stack hash>.
#pragma once

#include <memory>
#include <string_view>

#include "vesk_debug/bug_report/http_post.h"
#include "vesk_debug/bug_report/manager.h"

namespace vesk_debug {

class HttpBugReporter : public BugReportHandler {
 public:
  // Null when `address` is not an absolute URL (logged).
  static std::unique_ptr<HttpBugReporter> create(std::string_view address);

  vesk_base::ZarvyResult<void> notify(std::string_view product_name, std::string_view service_name,
                                      const VeskPanicInfo& info) override;
  vesk_base::ZarvyResult<void> post(const PanicReportRequest& report);

 private:
  explicit HttpBugReporter(ParsedUrl url) : url_(std::move(url)) {}
  ParsedUrl url_;
};

}  // namespace vesk_debug
