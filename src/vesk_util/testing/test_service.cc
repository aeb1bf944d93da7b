#include "vesk_util/testing/test_service.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <CLI/CLI.hpp>

#include "vesk_util/process/cli_command_line.h"
#include "vesk_util_core/util/path_util.h"

namespace vesk_util::testing {

void maybe_run_test_service() {
  const char* service = std::getenv("VESK_UTIL_TEST_SERVICE");
  if (service == nullptr) return;
  const char* root = std::getenv("VESK_UTIL_TEST_ROOT");
  if (root) bind_vesk_root_path(root);

  // The arguments come back from /proc: the static initialiser has no argv.
  std::vector<std::string> args;
  {
    std::FILE* f = std::fopen("/proc/self/cmdline", "re");
    std::string all;
    char buf[4096];
    size_t n;
    while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
    if (f) std::fclose(f);
    size_t start = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i] == '\0') {
        args.push_back(all.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  CLI::App app("test service");
  app.add_flag("--stop");
  app.add_flag("--status");
  app.add_option("--fid");
  app.add_flag("--install");
  app.add_flag("--cmd-log");
  app.add_flag("--console-log");
  std::vector<std::string> rev(args.rbegin(), args.rend() - 1);  // CLI11 takes them reversed
  try {
    app.parse(rev);
  } catch (const CLI::ParseError& e) {
    std::_Exit(app.exit(e));
  }
  ProcessCmd cmd = check_cmd_and_exec_with_args(service, CliCommandLine(app));
  std::printf("service started: %d\n", static_cast<int>(cmd));
  std::fflush(stdout);
  if (cmd == ProcessCmd::Install) {
    const char* work = std::getenv("VESK_UTIL_TEST_WORK_MS");
    std::this_thread::sleep_for(std::chrono::milliseconds(work ? std::atoi(work) : 0));
    std::_Exit(0);
  }
  while (true) ::pause();
}

ZarvyResult<ChildProcess> spawn_test_service(const std::filesystem::path& root, const std::string& service,
                                             const std::vector<std::string>& args, std::vector<std::string> env,
                                             std::optional<std::filesystem::path> output) {
  VESK_TRY(std::filesystem::path exe, current_exe());
  SpawnOptions o;
  o.program = exe;
  o.args = args;
  o.output_file = std::move(output);
  o.env = std::move(env);
  o.env.push_back("VESK_UTIL_TEST_SERVICE=" + service);
  o.env.push_back("VESK_UTIL_TEST_ROOT=" + root.string());
  return spawn_process(o);
}

}  // namespace vesk_util::testing
