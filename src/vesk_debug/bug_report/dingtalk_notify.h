// Sends a text message about the panic to a chat-robot webhook.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vesk_debug/bug_report/manager.h"

namespace vesk_debug {

class DingtalkNotifier : public BugReportHandler {
 public:
  // Null when `address` does not parse as an absolute URL (logged, token left out).
  static std::unique_ptr<DingtalkNotifier> create(std::string_view address);

  vesk_base::ZarvyResult<void> notify(std::string_view product_name, std::string_view service_name,
                                      const VeskPanicInfo& info) override;

  // The eight-line message text and the compact request body.
  static std::string message_text(const PanicReportRequest& report);
  static std::string request_body(const PanicReportRequest& report, bool at_all);

 private:
  explicit DingtalkNotifier(std::string url) : url_(std::move(url)) {}
  std::string url_;
};

}  // namespace vesk_debug
