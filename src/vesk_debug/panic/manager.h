// Handles every panic of the process: a fatal error (vesk_fatal), std::terminate, or a fatal
// signal. For each it builds the panic record, writes {log_dir}/<service>_panic_<hash>.log,
// hands the record to the reporters and the panic listeners, then lets the process end.
//
//   PanicBuilder("vesk-tools", "qor-installer").build().start();
//
// The panicking thread waits for the handling thread at most 10 seconds, so an unreachable
// report endpoint cannot hold a dying process.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vesk_base/base/error.h"
#include "vesk_debug/bug_report/manager.h"
#include "vesk_debug/panic/panic.h"

namespace vesk_debug {

class PanicManager;

class PanicBuilder {
 public:
  // Both names must not be empty; the folder is {root}/log/panic.
  PanicBuilder(std::string product_name, std::string service_name);

  PanicBuilder& log_dir(std::filesystem::path dir);
  PanicBuilder& bug_reporter(std::unique_ptr<BugReportHandler> reporter);
  PanicBuilder& log_to_file(bool on);
  PanicBuilder& disable_bug_report(bool on);
  PanicBuilder& exit_on_panic(bool on);
  PanicManager build();

 private:
  friend class PanicManager;
  std::string product_name_;
  std::string service_name_;
  std::filesystem::path log_dir_;
  std::vector<std::unique_ptr<BugReportHandler>> bug_reporters_;
  bool log_to_file_ = true;
  bool disable_bug_report_ = false;
  bool exit_on_panic_ = false;
};

using PanicListener = std::function<vesk_base::ZarvyResult<void>(const VeskPanicInfo&)>;

class PanicManager {
 public:
  explicit PanicManager(PanicBuilder builder);

  // Installs the process-wide hooks; the hooks keep the manager alive.
  void start();
  // Handles one panic on the calling thread; returns when the process goes on.
  void on_panic(const VeskPanicInfo& info) const;
  // Listeners of the panic event, called in order until one fails.
  void add_panic_listener(PanicListener listener);

  const std::filesystem::path& log_dir() const { return impl_->log_dir; }
  bool has_reporter() const { return impl_->bug_reporter != nullptr; }

  // How long a panicking thread waits for its handling thread.
  static constexpr std::chrono::seconds kHandlingLimit{10};

 private:
  struct Impl {
    std::unique_ptr<BugReportHandler> bug_reporter;
    std::string product_name;
    std::string service_name;
    std::filesystem::path log_dir;
    mutable std::mutex listeners_mu;
    std::vector<PanicListener> listeners;
    bool log_to_file;
    bool exit_on_panic;
  };
  std::shared_ptr<Impl> impl_;
};

namespace panic_internal {
// Runs the installed manager's hook for a panic with this payload; no-op without a manager.
void run_panic_hook(std::string_view payload, std::string_view file, unsigned line);
}  // namespace panic_internal

}  // namespace vesk_debug
