#include "vesk_debug/bug_report/manager.h"

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "vesk_base/base/log.h"
#include "vesk_debug/bug_report/dingtalk_notify.h"
#include "vesk_debug/bug_report/http_reporter.h"
#include "vesk_debug/build_info.h"
#include "vesk_debug/debug_config.h"
#include "vesk_util_core/util/toml_helper.h"

namespace vesk_debug {
namespace {
constexpr std::string_view kTarget = "vesk_debug::bug_report::manager";

std::mutex g_settings_mu;
BugReportSettings& settings_cell() {
  static BugReportSettings* s = new BugReportSettings();
  return *s;
}

std::string current_exe_name() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !p.has_filename()) return "[unknown]";
  return p.filename().string();
}

void add_channel_default(std::vector<std::unique_ptr<BugReportHandler>>& out) {
  BugReportSettings s;
  {
    std::lock_guard lock(g_settings_mu);
    s = settings_cell();
  }
  switch (build_info().channel) {
    case VeskChannel::Nightly:
      if (s.dingtalk_host.empty() || s.dingtalk_access_token.empty()) {
        VESK_LOG_WARN(kTarget, "no chat robot address configured, nightly panics are not reported");
        return;
      }
      if (auto r = DingtalkNotifier::create("https://" + s.dingtalk_host + "/robot/send?access_token=" +
                                            s.dingtalk_access_token)) {
        out.push_back(std::move(r));
      }
      return;
    case VeskChannel::Beta:
      if (s.http_report_host.empty()) {
        VESK_LOG_WARN(kTarget, "no panic report address configured, beta panics are not reported");
        return;
      }
      if (auto r = HttpBugReporter::create("http://" + s.http_report_host + "/beta/")) out.push_back(std::move(r));
      return;
    case VeskChannel::Stable:
      return;
  }
}

}  // namespace

void set_bug_report_settings(BugReportSettings settings) {
  std::lock_guard lock(g_settings_mu);
  settings_cell() = std::move(settings);
}

std::string redact_access_token(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q + 1));
  auto query = url.substr(q + 1);
  for (bool first = true;; first = false) {
    auto amp = query.find('&');
    auto param = query.substr(0, amp);
    if (!first) out += '&';
    out += param.substr(0, 13) == "access_token=" ? std::string_view("access_token=") : param;
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

PanicReportRequest PanicReportRequest::create(std::string_view product_name, std::string_view service_name,
                                              const VeskPanicInfo& info) {
  const auto& b = build_info();
  return PanicReportRequest{std::string(product_name), std::string(service_name), current_exe_name(), b.target,
                            b.version, channel_text(b.channel), info};
}

std::string PanicReportRequest::to_json() const {
  nlohmann::ordered_json j;
  j["product_name"] = product_name;
  j["service_name"] = service_name;
  j["exe_name"] = exe_name;
  j["target"] = target;
  j["version"] = version;
  j["channel"] = channel;
  nlohmann::ordered_json i;
  i["msg"] = info.msg;
  i["msg_with_symbol"] = info.msg_with_symbol;
  i["hash"] = info.hash;
  j["info"] = std::move(i);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::unique_ptr<BugReportHandler>> BugReportManager::load_from_table(const toml::table* root) {
  using vesk_util::TomlHelper;
  std::vector<std::unique_ptr<BugReportHandler>> out;
  const toml::node* report = root ? root->get("report") : nullptr;
  if (report) {
    const auto* t = report->as_table();
    if (!t) {
      std::string text = "invalid dump config format! content=" + TomlHelper::node_text(*report);
      VESK_LOG_ERROR(kTarget, "{}", text);
      VESK_LOG_ERROR(kTarget, "load report config error! {}",
                     vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::InvalidFormat, text).to_string());
    } else {
      for (auto&& [key, value] : *t) {
        auto k = key.str();
        const auto* s = value.as_string();
        if (k == "dingtalk" && s) {
          VESK_LOG_INFO(kTarget, "load report.dingtalk from config: {}", redact_access_token(s->get()));
          if (auto r = DingtalkNotifier::create(s->get())) out.push_back(std::move(r));
        } else if (k == "http" && s) {
          VESK_LOG_INFO(kTarget, "load report.http from config: {}", s->get());
          if (auto r = HttpBugReporter::create(s->get())) out.push_back(std::move(r));
        } else if (k == "dingtalk" || k == "http") {
          VESK_LOG_ERROR(kTarget, "unknown report.{} config node: {}", k, TomlHelper::node_text(value));
        } else {
          VESK_LOG_ERROR(kTarget, "unknown report config node: {}={}", k, TomlHelper::node_text(value));
        }
      }
    }
  }
  if (out.empty()) add_channel_default(out);
  return out;
}

std::vector<std::unique_ptr<BugReportHandler>> BugReportManager::load_from_config() {
  const auto& dc = DebugConfig::get_config();
  return load_from_table(dc.has_value() ? &dc->config : nullptr);
}

vesk_base::ZarvyResult<void> BugReportManager::notify(std::string_view product_name, std::string_view service_name,
                                                      const VeskPanicInfo& info) {
  for (auto& r : reporters_) (void)r->notify(product_name, service_name, info);
  return {};
}

}  // namespace vesk_debug
