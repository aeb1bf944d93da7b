// Child processes without a shell: splitting a configured command line into its words, and
// the one way the system starts a program (posix_spawn, a working folder, null standard
// streams, the exit status, kill).
//
//   auto words = ProcessUtil::parse_cmd("run \"x y\" z");     // run, x y, z
//   VESK_TRY(ChildProcess child, spawn_process({.program = "/bin/true"}));
//   VESK_TRY(ExitStatus st, child.wait());
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_base/base/error.h"

namespace vesk_util {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyResult;

struct SpawnOptions {
  std::filesystem::path program{};  // run as given: no search along PATH
  std::vector<std::string> args{};  // the arguments after the program name
  std::optional<std::filesystem::path> cwd{};
  // Standard output and error go to this file (appended, created 0600) instead of /dev/null.
  std::optional<std::filesystem::path> output_file{};
  // "NAME=value" entries that replace or add to this process's environment in the child.
  std::vector<std::string> env{};
  // Look `program` up along PATH when it holds no "/" (as a shell would).
  bool search_path = false;
  // The child shares this process's standard input, output and error (output_file is ignored).
  bool inherit_stdio = false;
};

// How a child ended: an exit code, or the signal that killed it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code == 0; }
};

// A started child. Not copyable; the caller waits for it (a child never waited for stays a
// zombie until this process ends).
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_), status_(o.status_) { o.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;

  pid_t id() const { return pid_; }
  // Waits for the end; a second call gives the same status.
  ZarvyResult<ExitStatus> wait();
  // The status if the child has ended, nullopt while it runs.
  ZarvyResult<std::optional<ExitStatus>> try_wait();
  // Sends `sig` (SIGKILL by default); InvalidInput once the child has been waited for.
  ZarvyResult<void> kill(int sig = 9);

 private:
  pid_t pid_;
  std::optional<ExitStatus> status_;
};

// Starts the program with stdin from /dev/null. Every descriptor this system opens is
// close-on-exec, so the child inherits only its three standard streams.
ZarvyResult<ChildProcess> spawn_process(const SpawnOptions& options);

// The path of the running executable, or an error.
ZarvyResult<std::filesystem::path> current_exe();

class ProcessUtil {
 public:
  // Splits a command line into words: Unicode white space separates them, a single or double
  // quote groups white space into a word; no escapes. Each word is a part of `cmd`.
  static std::vector<std::string_view> parse_cmd(std::string_view cmd);
  // Kept for the callers' sake: a started child always stays a child of this process here.
  static void detach(SpawnOptions& options) { (void)options; }
};

}  // namespace vesk_util
