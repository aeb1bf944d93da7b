// One supervised service: its package (behind the package lock), the process its start script
// started and its state (behind the state lock), driven by the scripts of its package.cfg.
//
//   auto svc = std::make_shared<Service>(config, ServiceEnv::process_wide());
//   svc->bind(paths().service_root() / config.name);
//   VESK_CO_TRY(co_await svc->init());           // loads, or fetches and installs, the package
//   svc->sync_state(ServiceState::Run);          // only once the device is bound
//
// Scripts: "start" (null standard streams, not waited for, its child kept), "stop" (the
// daemon's output streams, waited for) and "status" (null streams, "--fid <package fid>"
// appended, waited for). All run with the service folder as working folder. Waits for "stop"
// and "status" are bounded (ServiceEnv): a script that overruns is killed and reported; a
// status script that overran counts like the process utilities' watchdog exit (running, so
// neither killed nor started twice).
//
// A status exit 2, 255 or -1 (another package of this service runs) has the service stopped
// by its stop script, the held child, if any, killed; then the state is Stop.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qor_daemon/config/service_config.h"
#include "qor_daemon/service/service_info.h"
#include "vesk_debug/check/reenter_mutex.h"
#include "vesk_runtime/runtime.h"
#include "vesk_util/util/process_util.h"

namespace qor_daemon {

using vesk_runtime::Task;

// What a service needs from the rest of the daemon; the process-wide one uses the repository
// manager and asks the process-wide bind controller (qor_control::qor_controller(), which
// loads the stored bind on first use and follows later binds), tests give their own.
struct ServiceEnv {
  // Fetches a package by its whole fid into a local archive file.
  std::function<Task<ZarvyResult<std::filesystem::path>>(std::string full_fid)> fetch;
  // Whether the device is bound to its owner (no service is started or stopped before).
  std::function<bool()> is_bind;
  std::chrono::milliseconds status_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds stop_timeout{std::chrono::seconds(60)};
  std::filesystem::path tmp_base{};  // the root's tmp folder when empty

  static std::shared_ptr<const ServiceEnv> process_wide();
};

struct ServiceInnerState {
  std::optional<vesk_util::ChildProcess> process;
  ServiceState state = ServiceState::Stop;
};

class Service {
 public:
  Service(const ServiceConfig& config, std::shared_ptr<const ServiceEnv> env);

  void bind(const std::filesystem::path& service_dir);
  Task<ZarvyResult<void>> init();
  ZarvyResult<void> load_package();
  bool check_package();
  // True when a package was downloaded and installed; never starts the service.
  Task<ZarvyResult<bool>> sync_package();

  void sync_state(ServiceState wanted);
  void direct_sync_state(ServiceState wanted);
  void update_state();
  void change_state(ServiceState next);
  void start_process();
  void stop();
  // The status script's exit code (0 when killed by a signal or not runnable), none without one.
  std::optional<int> check_status_by_cmd();
  // Launches the daemon's start script now, whatever the bind state; a failure to launch it
  // (no start script, an empty one, a program that cannot be started) is returned. A child
  // already held counts as started.
  ZarvyResult<void> direct_start_qor_daemon();

  ServiceState state();
  PackageReadiness package_state();
  const std::string& name() const { return name_; }
  const std::string& fid() const { return fid_; }
  const std::string& full_fid() const { return full_fid_; }
  bool as_qor_daemon() const { return is_qor_daemon_; }
  std::filesystem::path current();
  // The pid of the held child, if any.
  std::optional<pid_t> process_id();

 private:
  struct Cmd {
    vesk_util::SpawnOptions options;
    std::string line;  // for messages: quoted when it holds control bytes
  };
  std::optional<Cmd> gen_cmd(const std::string& line, bool quiet);
  // sync_package; without `trust_check` the local copy is replaced whatever its check says.
  Task<ZarvyResult<bool>> sync_package_checked(bool trust_check);
  // start_process with its failure reported.
  ZarvyResult<void> launch_start_script();
  // Waits for the child up to `bound`; past it the child is killed and Timeout returned.
  ZarvyResult<vesk_util::ExitStatus> wait_bounded(vesk_util::ChildProcess& child, std::chrono::milliseconds bound);

  const std::string name_;
  const std::string fid_;
  const std::string full_fid_;
  const bool is_qor_daemon_;
  const std::shared_ptr<const ServiceEnv> env_;
  vesk_debug::ReenterCheckedMutex<ServicePackageInfo> info_;
  vesk_debug::ReenterCheckedMutex<ServiceInnerState> state_;
};

}  // namespace qor_daemon
