/*
 * Decides from the command line whether the process runs as the service or carries out a status,
 * stop or install command. Status and stop end the process with an exit code; install returns to
 * the caller, and run returns only after both the process lock and the pid lock are held. Exits go
 * through the ProcessCmdFuncs hooks, which are chosen once per process. Commands also start a
 * watchdog thread that ends the process if they take too long.
 */
#include "vesk_util/process/cmd_exec.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "vesk_base/base/log.h"
#include "vesk_util/process/pid_lock.h"
#include "vesk_util/process/process_lock.h"
#include "vesk_util/process/process_mutex.h"
#include "vesk_util/util/log_util.h"
#include "vesk_util_core/util/path_util.h"

namespace vesk_util {
namespace {

constexpr std::string_view kTarget = "vesk_util::process::cmd_exec";
// try_stop_process logs its kill line under this target, so a filter on the pid lock's messages
// includes it.
constexpr std::string_view kPidLockTarget = "vesk_util::process::pid_lock";
constexpr auto kWatchdogDelay = std::chrono::seconds(10);

// funcs owns the hooks and is written under mu. used mirrors the pointer so that later readers
// need no lock. Once set, the hooks are not replaced, so references to them stay valid.
struct FuncsCell {
  std::mutex mu;
  std::unique_ptr<ProcessCmdFuncs> funcs;
  std::atomic<ProcessCmdFuncs*> used{nullptr};
};

FuncsCell& funcs_cell() {
  // Not deleted, because the detached watchdog may still ask for the hooks while the process is
  // shutting down.
  static FuncsCell* c = new FuncsCell();
  return *c;
}

[[noreturn]] void end_process(ProcessCmd cmd, int32_t code) {
  get_process_cmd_funcs().exit_process(cmd, code);
  // _Exit runs no destructors or atexit handlers and need not write out buffered output, so the
  // streams are flushed first.
  std::fflush(nullptr);
  std::_Exit(code);  // a hook that returned anyway
}

// Writes every record at every level to standard output.
class ConsoleSink final : public vesk_base::log::Sink {
 public:
  void write(const vesk_base::log::Record& r) noexcept override {
    // A string_view need not end in a zero byte, so each text is printed with its length, which
    // %.*s takes as an int.
    std::fprintf(stdout, "[%.*s] [%.*s] %.*s\n", static_cast<int>(vesk_base::log::level_name(r.level).size()),
                 vesk_base::log::level_name(r.level).data(), static_cast<int>(r.target.size()), r.target.data(),
                 static_cast<int>(r.message.size()), r.message.data());
  }
  void flush() noexcept override { std::fflush(stdout); }
};

[[noreturn]] void refuse_run(const RunRefusal& why) {
  // Flushed before the hook, so the printed reason is out even if run_refused ends the process
  // itself.
  std::fflush(stdout);
  get_process_cmd_funcs().run_refused(why);
  end_process(ProcessCmd::Run, 1);
}

// The first match wins: VESK_CMD_LOG with its own level, then cmd-log at trace, then the console.
// A plain install sets up no log here; with console-log it writes to the console like stop and
// status. A sink that is already set is kept, and a line is printed instead.
void setup_command_log(ProcessCmd cmd, std::string_view service_name, const ParsedCommandLine& args) {
  // Commands log to a folder of their own: for a service "svc" the name passed is "svc-status".
  std::filesystem::path folder = get_log_dir(std::string(service_name) + "-status");
  if (const char* level = std::getenv("VESK_CMD_LOG")) {
    init_log_internal(folder, level);
  } else if (args.has("cmd-log")) {
    init_log_internal(folder, "trace");
  } else if (!(cmd == ProcessCmd::Install && !args.has("console-log"))) {
    if (vesk_base::log::current_sink()) {
      std::printf("init simple logger error! attempted to set a logger after the logging system was already initialized\n");
    } else {
      vesk_base::log::set_sink(std::make_shared<ConsoleSink>());
      vesk_base::log::set_max_level(vesk_base::log::Level::Trace);
    }
  }
}

// Nothing cancels the thread: it ends the process ten seconds after the start unless the process
// has ended before. It is detached because nobody waits for it.
void start_watchdog(ProcessCmd cmd) {
  std::thread([cmd] {
    std::this_thread::sleep_for(kWatchdogDelay);
    VESK_LOG_ERROR(kTarget, "process running out of time! now will exit with {}", kWatchdogExitCode);
    flush_log();
    end_process(cmd, kWatchdogExitCode);
  }).detach();
}

[[noreturn]] void run_stop(std::string_view service_name) {
  // Holding the process lock here means that no other instance has it, so there is nothing to stop
  // and the exit code is 0.
  if (current_proc_lock()) {
    VESK_LOG_INFO(kTarget, "process mutex not exists! service={}", service_name);
    end_process(ProcessCmd::Stop, 0);
  }
  int32_t pid = try_stop_process(service_name);
  // try_stop_process gives -1 for a missing pid, a foreign executable and a failed kill alike, so
  // all three end with kStopNotFoundExitCode.
  end_process(ProcessCmd::Stop, pid > 0 ? kStopKilledExitCode : kStopNotFoundExitCode);
}

[[noreturn]] void run_status(std::string_view service_name, const std::optional<std::string>& fid) {
  if (current_proc_lock()) {
    VESK_LOG_INFO(kTarget, "process mutex not exists! service={}", service_name);
    end_process(ProcessCmd::Status, ProcessStatusCode::NotExists);
  }
  ProcessLock lock(service_name);
  uint32_t pid = lock.check();
  ProcessStatusCode status = ProcessStatusCode::NotExists;
  if (pid == 0) {
    VESK_LOG_INFO(kTarget, "target process not found! service={}, pid={}", service_name, pid);
  } else {
    VESK_LOG_INFO(kTarget, "target process in running! service={}, pid={}", service_name, pid);
    status = ProcessStatusCode::Running;
    if (fid) {
      auto found = lock.pid_lock().check_fid(*fid);
      // Only a definite mismatch gives RunningOther. When the check has no answer, or no fid was
      // passed, the status stays Running.
      if (found && !*found) status = ProcessStatusCode::RunningOther;
    }
  }
  VESK_LOG_INFO(kTarget, "check status return, service={}, status={}", service_name, status.debug_name());
  end_process(ProcessCmd::Status, status.value());
}

}  // namespace

std::string_view ProcessStatusCode::debug_name() const {
  switch (v_) {
    case NotExists: return "NotExists";
    case Running: return "Running";
    case RunningOther: return "RunningOther";
  }
  return "?";
}

void DefaultProcessCmdFuncs::exit_process(ProcessCmd cmd, int32_t code) {
  (void)cmd;
  flush_log();
  std::fflush(nullptr);
  std::_Exit(code);
}

// Works only before the first get_process_cmd_funcs call, which installs the defaults. On false
// the hooks passed in are destroyed and the earlier ones stay.
bool set_process_cmd_funcs(std::unique_ptr<ProcessCmdFuncs> funcs) {
  FuncsCell& c = funcs_cell();
  std::lock_guard lock(c.mu);
  if (c.funcs) return false;
  c.funcs = std::move(funcs);
  c.used.store(c.funcs.get(), std::memory_order_release);
  return true;
}

ProcessCmdFuncs& get_process_cmd_funcs() {
  FuncsCell& c = funcs_cell();
  // The acquire load pairs with the release stores, so a thread that sees the pointer also sees
  // the finished object.
  if (auto* f = c.used.load(std::memory_order_acquire)) return *f;
  std::lock_guard lock(c.mu);
  // Looked at again under the lock, so two threads making the first call share one default object.
  if (!c.funcs) {
    c.funcs = std::make_unique<DefaultProcessCmdFuncs>();
    c.used.store(c.funcs.get(), std::memory_order_release);
  }
  return *c.funcs;
}

namespace cmd_exec {

std::pair<ProcessCmd, std::optional<std::string>> parse_cmd(std::string_view service_name,
                                                            const ParsedCommandLine& args) {
  // The order sets the precedence: with both "status" and "stop" given, the result is Status and
  // nothing is killed.
  if (args.has("status")) {
    std::optional<std::string> fid = args.value("fid");
    if (!fid) VESK_LOG_WARN(kTarget, "fid param not specified with check status!!! service={}", service_name);
    return {ProcessCmd::Status, std::move(fid)};
  }
  if (args.has("stop")) return {ProcessCmd::Stop, std::nullopt};
  if (args.has("install")) return {ProcessCmd::Install, std::nullopt};
  return {ProcessCmd::Run, std::nullopt};
}

}  // namespace cmd_exec

int32_t try_stop_process(std::string_view service_name) {
  ProcessLock lock(service_name);
  uint32_t pid = lock.check();
  if (pid == 0) {
    VESK_LOG_INFO(kTarget, "process in running but pid file not exists! {}", service_name);
    return -1;
  }
  // A pid from a file left behind may since have been given to an unrelated process.
  const std::string& exe = lock.pid_lock().old_exe();
  if (!process_internal::process_exe_matches(static_cast<pid_t>(pid), exe)) {
    VESK_LOG_WARN(kTarget, "recorded process is not the service's executable, will not kill! service={}, pid={}, exe={}",
                  service_name, pid, exe);
    return -1;
  }
  VESK_LOG_INFO(kTarget, "target process in running! now will kill, service={}, pid={}", service_name, pid);
  VESK_LOG_INFO(kPidLockTarget, "will kill process: {} {}", lock.pid_lock().path().string(), pid);
  // SIGKILL cannot be caught, so the target gets no chance to clean up. kill only sends the
  // signal: a positive result does not mean that the process is already gone.
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return -1;
  return static_cast<int32_t>(pid);
}

ProcessCmd check_cmd_and_exec_with_args(std::string_view service_name, const ParsedCommandLine& args) {
  return check_cmd_and_exec_with_args_ext(service_name, service_name, args);
}

ProcessCmd check_cmd_and_exec_with_args_ext(std::string_view service_name, std::string_view lock_name,
                                            const ParsedCommandLine& args) {
  // lock_name is used only here; the pid lock, the log folder and the messages go by service_name.
  ServiceName::init(lock_name);
  auto [cmd, fid] = cmd_exec::parse_cmd(service_name, args);
  if (cmd != ProcessCmd::Run) {
    setup_command_log(cmd, service_name, args);
    // Started before the command's work, so a hang in the lock or pid file steps is covered.
    start_watchdog(cmd);
    // The watchdog keeps running after this return, so the caller's install work has to fit in the
    // same ten seconds.
    if (cmd == ProcessCmd::Install) return ProcessCmd::Install;
    // run_stop and run_status do not return, so only Run reaches the code below.
    if (cmd == ProcessCmd::Stop) run_stop(service_name);
    run_status(service_name, fid);
  }

  if (!current_proc_lock()) {
    // A lock that could not be made is not another instance: its own error says what is wrong.
    RunRefusal why;
    std::string msg = current_proc_lock_error();
    // An empty error text means that the lock is held elsewhere; any other text describes a
    // failure to make the lock.
    if (msg.empty()) {
      msg = "process mutex already exists! service=" + std::string(service_name);
      const ProcessMutex* mutex = current_proc_mutex();
      // A refusal by the probe is reported as OtherRoot without a pid. Otherwise the pid file is
      // peeked at for a live pid to name.
      if (mutex != nullptr && mutex->refused_by_probe()) {
        why.kind = RunRefusal::Kind::OtherRoot;
      } else {
        why.other_pid = ProcessLock(service_name).pid_lock().peek_live_pid();
      }
    } else {
      why.kind = RunRefusal::Kind::FileError;
      why.reason = current_proc_mutex()->root_lock().open_reason();
    }
    VESK_LOG_WARN(kTarget, "{}", msg);
    std::printf("%s\n", msg.c_str());
    refuse_run(why);
  }
  static ProcessLock* process_lock = nullptr;  // PROCESS_LOCK: kept open until the process ends
  auto lock = std::make_unique<ProcessLock>(service_name);
  // acquire gives a value when it fails. A non-empty failure() then means trouble with the pid
  // file itself; an empty one means another process, named by old_pid().
  if (auto err = lock->pid_lock().acquire(true)) {
    const PidLock& pid = lock->pid_lock();
    RunRefusal why;
    std::string msg;
    if (!pid.failure().empty()) {
      // This process holds the service's lock: a pid file it cannot make is no other instance.
      msg = pid.failure();
      why.kind = RunRefusal::Kind::FileError;
      why.reason = pid.failure_reason();
    } else {
      msg = "target process already in running! service=" + std::string(service_name) +
            ", pid=" + std::to_string(pid.old_pid()) + ", err=" + std::string(debug_name(*err));
      why.other_pid = pid.old_pid();
    }
    VESK_LOG_ERROR(kTarget, "{}", msg);
    std::printf("%s\n", msg.c_str());
    refuse_run(why);
  }
  // Ownership is given up only after the pid lock is held. The static raw pointer has no
  // destructor, so cleanup at exit does not release the lock early.
  process_lock = lock.release();
  (void)process_lock;
  return ProcessCmd::Run;
}

}  // namespace vesk_util
