// Panic reporters: the interface, the report they send, and the manager that hands each panic
// to every configured reporter in turn. Reporters come from debug.toml's `report` table, else
// from the release channel's default, whose addresses are deployment settings.
//
//   auto reporters = BugReportManager::load_from_config();
//   BugReportManager(std::move(reporters)).notify("vesk-tools", "qor-installer", info);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "vesk_base/base/error.h"
#include "vesk_debug/panic/panic.h"

namespace vesk_debug {

class BugReportHandler {
 public:
  virtual ~BugReportHandler() = default;
  // Called from the panic-handling thread.
  virtual vesk_base::ZarvyResult<void> notify(std::string_view product_name, std::string_view service_name,
                                              const VeskPanicInfo& info) = 0;
};

struct PanicReportRequest {
  std::string product_name;
  std::string service_name;
  std::string exe_name;
  std::string target;
  std::string version;
  std::string channel;
  VeskPanicInfo info;

  // The report of the running process.
  static PanicReportRequest create(std::string_view product_name, std::string_view service_name,
                                   const VeskPanicInfo& info);
  std::string info_to_string() const { return info.to_json(); }
  // The compact JSON object, keys in fixed order.
  std::string to_json() const;
};

// Where the channel's default reporters send; empty values leave that default out.
struct BugReportSettings {
  std::string dingtalk_host;          // nightly: https://<host>/robot/send?access_token=<token>
  std::string dingtalk_access_token;  // 64 lower-case hexadecimal digits
  std::string http_report_host;       // beta: http://<host>/beta/
};
void set_bug_report_settings(BugReportSettings settings);

class BugReportManager : public BugReportHandler {
 public:
  explicit BugReportManager(std::vector<std::unique_ptr<BugReportHandler>> reporters)
      : reporters_(std::move(reporters)) {}

  // The reporters of debug.toml's `report` table, or the channel's default when none results.
  static std::vector<std::unique_ptr<BugReportHandler>> load_from_config();
  // The same from a given root table (the process-wide one is read by load_from_config).
  static std::vector<std::unique_ptr<BugReportHandler>> load_from_table(const toml::table* root);

  // Every reporter in order; their results are ignored.
  vesk_base::ZarvyResult<void> notify(std::string_view product_name, std::string_view service_name,
                                      const VeskPanicInfo& info) override;

  size_t size() const { return reporters_.size(); }

 private:
  std::vector<std::unique_ptr<BugReportHandler>> reporters_;
};

// The webhook address with the value of its access token left out, for logs.
std::string redact_access_token(std::string_view url);

}  // namespace vesk_debug
