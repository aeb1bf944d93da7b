// The process-control protocol every service program runs right after parsing its command
// line: a plain start takes the service's process lock and pid file (a second instance exits
// 1); --stop kills the running instance; --status reports through the exit code whether one
// runs (and whether it is the given package's); --install returns to the program, which then
// has 10 seconds for its work.
//
//   CLI::App app; app.add_flag("--stop"); ... app.parse(argc, argv);
//   ProcessCmd cmd = check_cmd_and_exec_with_args("svc", CliCommandLine(app));
//
// Every end of the process decided here goes through the exit hook (ProcessCmdFuncs).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vesk_util {

enum class ProcessCmd : uint8_t { Run = 0, Stop = 1, Status = 2, Install = 3 };

// The exit code of the status command.
class ProcessStatusCode {
 public:
  enum Value : uint8_t { NotExists = 0, Running = 1, RunningOther = 2 };
  constexpr ProcessStatusCode(Value v) : v_(v) {}  // NOLINT: reads like an enumerator
  constexpr Value value() const { return v_; }
  std::string_view debug_name() const;
  // True for 2, 255 and -1: how a supervisor reads a status command's exit code.
  static constexpr bool is_running_other(int32_t code) { return code == 2 || code == 255 || code == -1; }
  friend constexpr bool operator==(ProcessStatusCode, ProcessStatusCode) = default;

 private:
  Value v_;
};

// Fixed exit codes of the control commands besides the status codes.
inline constexpr int kStopKilledExitCode = 1;    // the instance was sent SIGKILL
inline constexpr int kStopNotFoundExitCode = -1;  // seen as 255: nothing to kill, or refused
// A command still alive 10 seconds after it started: neither success (0) nor a status code,
// and not read as "another package runs" (2, 255) by a supervisor.
inline constexpr int kWatchdogExitCode = 124;

// The parsed command line as the protocol sees it: a name the program did not declare is
// absent.
class ParsedCommandLine {
 public:
  virtual ~ParsedCommandLine() = default;
  virtual bool has(std::string_view name) const = 0;
  virtual std::optional<std::string> value(std::string_view name) const = 0;
};

// Why a plain start was refused (exit code 1), for a program's own closing line.
struct RunRefusal {
  enum class Kind : uint8_t {
    OtherInstance,  // another instance holds this root's lock
    OtherRoot,      // another instance, under another root, holds the name on this machine
    FileError,      // the lock or pid file could not be made: no instance is in the way
  };
  Kind kind = Kind::OtherInstance;
  // OtherInstance: the live process the pid file names, 0 when it names none (yet).
  uint32_t other_pid = 0;
  // FileError: which file and what is wrong with it, in words.
  std::string reason;
};

// The exit hook; exit_process must not return.
class ProcessCmdFuncs {
 public:
  virtual ~ProcessCmdFuncs() = default;
  virtual void exit_process(ProcessCmd cmd, int32_t code) = 0;
  // Called before the exit of a refused start, after its own line was printed.
  virtual void run_refused(const RunRefusal& why) { (void)why; }
};

// Flushes standard output and the logger, then ends the process with the code (no static
// destructors run: the watchdog or other threads may still be using them).
class DefaultProcessCmdFuncs : public ProcessCmdFuncs {
 public:
  void exit_process(ProcessCmd cmd, int32_t code) override;
};

// Installs the hook; only before the first use of get_process_cmd_funcs. False if too late.
bool set_process_cmd_funcs(std::unique_ptr<ProcessCmdFuncs> funcs);
ProcessCmdFuncs& get_process_cmd_funcs();

// Returns Run or Install; every other outcome ends the process. Called once per process.
ProcessCmd check_cmd_and_exec_with_args(std::string_view service_name, const ParsedCommandLine& args);
ProcessCmd check_cmd_and_exec_with_args_ext(std::string_view service_name, std::string_view lock_name,
                                            const ParsedCommandLine& args);

// Kills the recorded instance after checking that /proc/<pid>/exe is the executable the pid
// file records; gives its pid, or -1 when there is none to kill or the kill was refused.
int32_t try_stop_process(std::string_view service_name);

namespace cmd_exec {
std::pair<ProcessCmd, std::optional<std::string>> parse_cmd(std::string_view service_name,
                                                            const ParsedCommandLine& args);
}  // namespace cmd_exec

}  // namespace vesk_util
