#include "qor_daemon/service/service.h"

#include <signal.h>

#include <thread>

#include "qor_control/controller.h"
#include "qor_daemon/config/text.h"
#include "qor_daemon/repo/manager.h"
#include "vesk_base/base/fatal.h"
#include "vesk_base/base/log.h"
#include "vesk_util/process/cmd_exec.h"

namespace qor_daemon {
namespace {

namespace fs = std::filesystem;
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_util::ExitStatus;

constexpr std::string_view kTarget = "qor_daemon::service::service";
constexpr size_t kQuotedLineBytes = 4096;

int exit_code(const ExitStatus& st) { return st.code.value_or(0); }

std::string status_text(const ExitStatus& st) {
  if (st.code) return "exit status: " + std::to_string(*st.code);
  if (st.signal) return "signal: " + std::to_string(*st.signal);
  return "unknown";
}

}  // namespace

std::shared_ptr<const ServiceEnv> ServiceEnv::process_wide() {
  static const std::shared_ptr<const ServiceEnv> env = [] {
    auto e = std::make_shared<ServiceEnv>();
    e->fetch = [](std::string full_fid) { return repo_manager().fetch_service(std::move(full_fid)); };
    e->is_bind = [] { return qor_control::qor_controller().is_bind(); };
    return e;
  }();
  return env;
}

Service::Service(const ServiceConfig& config, std::shared_ptr<const ServiceEnv> env)
    : name_(config.name),
      fid_(package_fid(config.fid)),
      full_fid_(config.fid),
      is_qor_daemon_(config.name == "qor-daemon"),
      env_(std::move(env)),
      info_(ServicePackageInfo(config, env_->tmp_base)),
      state_(ServiceInnerState{}) {}

void Service::bind(const fs::path& service_dir) { info_.lock().unwrap()->bind(service_dir); }

ZarvyResult<void> Service::load_package() { return info_.lock().unwrap()->load_package(); }

bool Service::check_package() { return info_.lock().unwrap()->check_package(); }

ServiceState Service::state() { return state_.lock().unwrap()->state; }

PackageReadiness Service::package_state() { return info_.lock().unwrap()->state(); }

fs::path Service::current() {
  auto cur = info_.lock().unwrap()->current();
  if (!cur) vesk_fatal("Service::current before bind");
  return *cur;
}

std::optional<pid_t> Service::process_id() {
  auto g = state_.lock().unwrap();
  if (!g->process) return std::nullopt;
  return g->process->id();
}

Task<ZarvyResult<void>> Service::init() {
  auto loaded = load_package();
  if (loaded) {
    info_.lock().unwrap()->make_current();
    update_state();
    co_return ZarvyResult<void>{};
  }
  // A description that is there but cannot be used (or an unpack that never finished) is not
  // trusted by the folder's check: the package is fetched and unpacked again.
  const bool untrusted = loaded.error().code() != ZarvyErrorCode::NotFound;
  auto r = co_await sync_package_checked(!untrusted);
  if (!r) {
    VESK_LOG_ERROR(kTarget, "sync service package failed! service={}, err={}", name_, r.error().to_string());
    co_return std::move(r).error();
  }
  VESK_LOG_INFO(kTarget, "sync service package success! service={}", name_);
  co_return ZarvyResult<void>{};
}

Task<ZarvyResult<bool>> Service::sync_package() { return sync_package_checked(true); }

Task<ZarvyResult<bool>> Service::sync_package_checked(bool trust_check) {
  if (trust_check && check_package()) {
    info_.lock().unwrap()->make_current();
    co_return false;
  }
  VESK_LOG_INFO(kTarget, "service local package changed or invalid, now will reload! service={}, fid={}", name_, fid_);
  info_.lock().unwrap()->set_state(PackageReadiness::Fetching);
  auto file = co_await env_->fetch(full_fid_);
  if (!file) {
    VESK_LOG_ERROR(kTarget, "download service package failed! service={}, fid={}, err={}", name_, full_fid_,
                   file.error().to_string());
    auto info = info_.lock().unwrap();
    info->set_state(PackageReadiness::Absent);
    info->remove_empty_version_folder();
    co_return std::move(file).error();
  }
  VESK_LOG_INFO(kTarget, "download service package success! service={}, fid={}", name_, full_fid_);
  // The service running with the old package stops before its folders change.
  sync_state(ServiceState::Stop);
  {
    auto info = info_.lock().unwrap();
    auto r = info->load_package_file(*file);
    if (!r) {
      info->set_state(PackageReadiness::Broken);
      co_return std::move(r).error();
    }
    info->set_state(PackageReadiness::Ready);
  }
  sync_state(ServiceState::Stop);
  co_return true;
}

void Service::sync_state(ServiceState wanted) {
  if (is_qor_daemon_) return;
  if (env_->is_bind && env_->is_bind()) {
    direct_sync_state(wanted);
    return;
  }
  VESK_LOG_WARN(kTarget, "qor not bind yet! service={}, state={}", name_, to_string(wanted));
}

void Service::direct_sync_state(ServiceState wanted) {
  update_state();
  ServiceState cur = state();
  if (cur == wanted) {
    VESK_LOG_DEBUG(kTarget, "service state match: service={}, state={}", name_, to_string(wanted));
    return;
  }
  VESK_LOG_INFO(kTarget, "will sync service state: service={}, {} => {}", name_, to_string(cur), to_string(wanted));
  if (wanted == ServiceState::Stop) {
    stop();
  } else if (!is_qor_daemon_) {
    start_process();
  }
}

void Service::update_state() {
  if (is_qor_daemon_) return;
  {
    auto g = state_.lock().unwrap();
    if (g->process) {
      pid_t pid = g->process->id();
      auto ended = g->process->try_wait();
      if (ended && !ended->has_value()) {
        VESK_LOG_DEBUG(kTarget, "service still running: name={}, pid={}", name_, pid);
        if (g->state != ServiceState::Run) {
          VESK_LOG_WARN(kTarget,
                        "process object exists and still running but state is not run! name={}, current state={}, "
                        "pid={}",
                        name_, to_string(g->state), pid);
          g->state = ServiceState::Run;
        }
        return;
      }
      if (ended) {
        VESK_LOG_INFO(kTarget, "service exited, name={}, status={}, current state={}, pid={}", name_,
                      status_text(**ended), to_string(g->state), pid);
        // try_wait has collected it already.
        VESK_LOG_INFO(kTarget, "wait service process complete! name={}, pid={}", name_, pid);
        g->state = ServiceState::Stop;
        g->process.reset();
        return;
      }
      VESK_LOG_ERROR(kTarget, "update service state error, name={}, err={}, pid={}", name_, ended.error().to_string(),
                     pid);
      g->process.reset();
    }
  }
  std::optional<int> code = check_status_by_cmd();
  if (!code || *code == vesk_util::ProcessStatusCode::NotExists) {
    change_state(ServiceState::Stop);
  } else if (vesk_util::ProcessStatusCode::is_running_other(*code)) {
    VESK_LOG_WARN(kTarget, "service running but fid not match! now will kill process, service={}, fid={}", name_, fid_);
    stop();
    change_state(ServiceState::Stop);
  } else {
    VESK_LOG_DEBUG(kTarget, "check service in running: exit code={}, service={}, fid={}", *code, name_, fid_);
    change_state(ServiceState::Run);
  }
}

void Service::change_state(ServiceState next) {
  auto g = state_.lock().unwrap();
  if (g->state != next) {
    VESK_LOG_INFO(kTarget, "change service state: {} {} => {}", name_, to_string(g->state), to_string(next));
    g->state = next;
  }
}

std::optional<Service::Cmd> Service::gen_cmd(const std::string& line, bool quiet) {
  auto parts = vesk_util::ProcessUtil::parse_cmd(line);
  if (parts.empty()) {
    VESK_LOG_ERROR(kTarget, "service script is empty! service={}, cmd={}", name_, text::quote_if_unsafe(line));
    return std::nullopt;
  }
  Cmd cmd;
  // The line as messages show it: a package's control bytes never reach a terminal.
  cmd.line = text::quote_if_unsafe(line, kQuotedLineBytes);
  cmd.options.program = std::string(parts[0]);
  for (size_t i = 1; i < parts.size(); ++i) cmd.options.args.emplace_back(parts[i]);
  cmd.options.cwd = info_.lock().unwrap()->root();
  cmd.options.inherit_stdio = !quiet;
  cmd.options.search_path = true;
  return cmd;
}

ZarvyResult<ExitStatus> Service::wait_bounded(vesk_util::ChildProcess& child, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    VESK_TRY(std::optional<ExitStatus> st, child.try_wait());
    if (st) return *st;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  (void)child.kill(SIGKILL);
  (void)child.wait();
  return ZarvyError(ZarvyErrorCode::Timeout,
                    "script still running after " + std::to_string(bound.count()) + " ms, killed");
}

void Service::start_process() { (void)launch_start_script(); }

ZarvyResult<void> Service::launch_start_script() {
  auto line = info_.lock().unwrap()->get_script("start");
  if (!line) {
    VESK_LOG_WARN(kTarget, "start script is none, service={}", name_);
    return ZarvyError(ZarvyErrorCode::NotFound, "start script is none, service=" + name_);
  }
  if (state_.lock().unwrap()->process) {
    VESK_LOG_WARN(kTarget, "start process but state.process is not empty! name={}", name_);
    return {};
  }
  auto cmd = gen_cmd(*line, true);
  if (!cmd) return ZarvyError(ZarvyErrorCode::InvalidData, "service script is empty! service=" + name_);
  vesk_util::ProcessUtil::detach(cmd->options);
  auto child = vesk_util::spawn_process(cmd->options);
  if (!child) {
    std::string msg = fmt::format("spawn service error, service={}, err={}, cmd={}", name_, child.error().to_string(),
                                  cmd->line);
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return ZarvyError(child.error().code(), std::move(msg));
  }
  VESK_LOG_INFO(kTarget, "spawn service success, service={}, cmd={}, pid={}", name_, cmd->line, child->id());
  state_.lock().unwrap()->process.emplace(std::move(*child));
  change_state(ServiceState::Run);
  return {};
}

void Service::stop() {
  if (is_qor_daemon_) return;
  std::optional<vesk_util::ChildProcess> held;
  {
    auto g = state_.lock().unwrap();
    if (g->process) {
      held.emplace(std::move(*g->process));
      g->process.reset();
    }
  }
  if (held) {
    auto k = held->kill(SIGKILL);
    if (k) {
      VESK_LOG_INFO(kTarget, "kill service success, name={}", name_);
    } else if (k.error().code() == ZarvyErrorCode::InvalidInput) {
      VESK_LOG_INFO(kTarget, "kill service bus not exists! name={}", name_);
    } else {
      VESK_LOG_ERROR(kTarget, "kill service got err, name={}, err={}", name_, k.error().to_string());
    }
    auto st = held->wait();
    if (!st) {
      VESK_LOG_ERROR(kTarget, "service exit error! service={}, err={}", name_, st.error().to_string());
    } else {
      VESK_LOG_INFO(kTarget, "service exit! service={}, status={}", name_, exit_code(*st));
    }
  }
  auto line = info_.lock().unwrap()->get_script("stop");
  if (!line) {
    VESK_LOG_WARN(kTarget, "stop script is none, service={}", name_);
  } else if (auto cmd = gen_cmd(*line, false)) {
    VESK_LOG_INFO(kTarget, "will stop service by cmd: name={}, cmd={}", name_, cmd->line);
    auto child = vesk_util::spawn_process(cmd->options);
    if (!child) {
      VESK_LOG_ERROR(kTarget, "exec stop cmd error! service={}, err={}, cmd={}", name_, child.error().to_string(),
                     cmd->line);
    } else {
      auto st = wait_bounded(*child, env_->stop_timeout);
      if (!st) {
        VESK_LOG_ERROR(kTarget, "wait stop cmd error, service={}, err={}, cmd={}, pid={}", name_,
                       st.error().to_string(), cmd->line, child->id());
      } else {
        VESK_LOG_INFO(kTarget, "stop cmd complete, service={}, code={}, cmd={}, pid={}", name_, exit_code(*st),
                      cmd->line, child->id());
      }
    }
  }
  change_state(ServiceState::Stop);
}

std::optional<int> Service::check_status_by_cmd() {
  auto line = info_.lock().unwrap()->get_script("status");
  if (!line) {
    VESK_LOG_WARN(kTarget, "check script is none, now will treat as stoped! service={}", name_);
    return std::nullopt;
  }
  auto cmd = gen_cmd(*line, true);
  if (!cmd) return 0;
  cmd->options.args.emplace_back("--fid");
  cmd->options.args.push_back(fid_);
  auto child = vesk_util::spawn_process(cmd->options);
  if (!child) {
    VESK_LOG_ERROR(kTarget, "exec check cmd error! name={}, err={}, cmd={}", name_, child.error().to_string(),
                   cmd->line);
    return 0;
  }
  auto st = wait_bounded(*child, env_->status_timeout);
  if (!st) {
    VESK_LOG_ERROR(kTarget, "wait check cmd error, name={}, err={}, cmd={}, pid={}", name_, st.error().to_string(),
                   cmd->line, child->id());
    // A status script that hung says nothing; like the watchdog's exit it is read as running,
    // so the service is neither killed nor started a second time.
    return st.error().code() == ZarvyErrorCode::Timeout ? std::optional<int>(vesk_util::kWatchdogExitCode) : 0;
  }
  VESK_LOG_DEBUG(kTarget, "check cmd complete, name={}, code={}, cmd={}, pid={}", name_, exit_code(*st), cmd->line,
                 child->id());
  return exit_code(*st);
}

ZarvyResult<void> Service::direct_start_qor_daemon() {
  if (!is_qor_daemon_) vesk_fatal("direct_start_qor_daemon on a service other than qor-daemon");
  return launch_start_script();
}

}  // namespace qor_daemon
