// links: qor_installer desc_tool vesk_util
// The installer program as a person runs it, each case beside running `true` through the same
// harness (start a process, read its output, wait for it), so the ratio shows what the
// installer's own work costs over a bare process start:
//   BM_BindToQr      start-up until the whole QR code of the bind code is on the output
//   BM_SoloInstall   a full `--target solo` install into a fresh root
//   BM_IdentityNew   a new device identity (RSA 2048, device object, both files written)
//                    beside `openssl genpkey` making the same key into a file
// Absolute times are printed too; on a loaded machine only the ratios mean much.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "temp_dir.h"
#include "qor_installer/control/control.h"
#include "qor_installer/desc/desc_gen.h"
#include "vesk_base/base/log.h"

namespace {

namespace fs = std::filesystem;

fs::path fresh_dir() { return fresh_temp_dir("vesk_bench"); }

// Starts `argv` with its output on a pipe; the pid and the read end.
std::pair<pid_t, int> start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

// Reads until `done(output)` holds or the output ends.
template <class F>
std::string read_until(int fd, F done) {
  std::string out;
  char buf[65536];
  while (!done(out)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A solo install's sources: the service list and the daemon's package (whose start script only
// ends) in the root's repo_store, made once and copied into each fresh root.
fs::path make_solo_seed(const fs::path& dir) {
  const fs::path seed = dir / "seed";
  write(seed / "device-config.toml",
        "[[service]]\nid = \"1\"\nname = \"qor-daemon\"\nfid = \"P\"\nversion = \"1.0.0\"\nenable = true\n"
        "target_state = \"Run\"\n");
  const fs::path stage = dir / "stage";
  write(stage / "package.cfg", R"({"version":"1.0.0","scripts":{"start":"sh {root}/start.sh"}})");
  write(stage / "start.sh", "exit 0\n");
  write(stage / ".lock", "");
  const std::string cmd = "cd '" + stage.string() + "' && zip -q -r -X '" + (seed / "P.zip").string() + "' .";
  if (std::system(cmd.c_str()) != 0) std::abort();
  fs::remove_all(stage);
  return seed;
}

int finish(pid_t pid, int fd, bool kill) {
  if (kill) ::kill(pid, SIGKILL);
  ::close(fd);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return st;
}

void run_true(benchmark::State& state) {
  for (auto _ : state) {
    auto [pid, fd] = start({"true"});
    read_until(fd, [](const std::string&) { return false; });
    finish(pid, fd, false);
  }
}

// True once the bind code and its whole QR code are in the output.
bool qr_shown(const std::string& out) {
  const size_t at = out.find("\n{\n    \"flag\"");
  if (at == std::string::npos) return false;
  const size_t end = out.find("\n}\n", at);
  if (end == std::string::npos) return false;
  const std::string code = out.substr(at, end + 3 - at);
  static thread_local std::string last_code, want;
  if (code != last_code) {
    last_code = code;
    want = code + "\n" + qor_installer::render_qr_dense(code).value_or("") + "\n";
  }
  return out.find(want, at) != std::string::npos;
}

void BM_BindToQr(benchmark::State& state, bool ours) {
  if (!ours) {
    state.SetLabel("peer: `true` started and read through the same harness");
    return run_true(state);
  }
  const fs::path dir = fresh_dir();
  for (auto _ : state) {
    auto [pid, fd] = start({QOR_INSTALLER_EXE, "--bind", "--root", (dir / "root").string(), "--strict-host",
                            "127.0.0.1", "--port", "0"},
                           {"TMPDIR=" + dir.string()});
    const std::string out = read_until(fd, qr_shown);
    finish(pid, fd, true);
    if (!qr_shown(out)) state.SkipWithError("no QR code on the output");
  }
  fs::remove_all(dir);
}

void BM_SoloInstall(benchmark::State& state, bool ours) {
  if (!ours) {
    state.SetLabel("peer: `true` started and read through the same harness");
    return run_true(state);
  }
  const fs::path dir = fresh_dir();
  const fs::path seed = make_solo_seed(dir);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir / "root");
    fs::create_directories(dir / "root");
    fs::copy(seed, dir / "root/repo_store", fs::copy_options::recursive);
    state.ResumeTiming();
    auto [pid, fd] = start({QOR_INSTALLER_EXE, "--target", "solo", "--root", (dir / "root").string()},
                           {"TMPDIR=" + dir.string()});
    read_until(fd, [](const std::string&) { return false; });
    const int st = finish(pid, fd, false);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) state.SkipWithError("the install failed");
  }
  fs::remove_all(dir);
}

void BM_IdentityNew(benchmark::State& state, bool ours) {
  if (!ours) state.SetLabel("peer: openssl genpkey making an RSA 2048 key into a file");
  const fs::path dir = fresh_dir();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir / "desc");
    state.ResumeTiming();
    if (ours) {
      qor_installer::DeviceDescGenerator gen(
          dir / "desc",
          []() -> vesk_base::ZarvyResult<std::optional<qor_installer::MacAddress>> {
            return qor_installer::MacAddress{2, 0, 0, 0, 0, 1};
          },
          qor_installer::kDeviceKeyBits);
      if (!gen.generate(false)) state.SkipWithError("identity not made");
    } else {
      fs::create_directories(dir / "desc");
      auto [pid, fd] = start({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                              (dir / "desc/key.pem").string()});
      read_until(fd, [](const std::string&) { return false; });
      finish(pid, fd, false);
    }
  }
  fs::remove_all(dir);
}

struct QuietLogs {
  QuietLogs() { vesk_base::log::set_max_level(vesk_base::log::Level::Off); }
} quiet;

}  // namespace

BENCHMARK_CAPTURE(BM_BindToQr, ours, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_BindToQr, peer, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SoloInstall, ours, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SoloInstall, peer, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_IdentityNew, ours, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_IdentityNew, peer, false)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
