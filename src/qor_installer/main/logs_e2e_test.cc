// What the built qor-installer leaves in its logs, run in a temporary root: the lines before a
// crash and the crash's own record, no secret from the environment, and a log folder that does
// not grow with every run.
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "qor_control/testing/owner_client.h"
#include "qor_daemon/testing/file_test.h"
#include "vesk_meta_lib/testing/chain_double.h"
#include "vesk_util/testing/temp_dir.h"
#include "vesk_util/util/process_util.h"

namespace qor_installer {
namespace {

namespace fs = std::filesystem;
using qor_daemon::testing::read;

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Waits until `done` holds; false after a generous bound.
template <class Pred>
bool wait_until(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class InstallerLogsE2eTest : public vesk_util::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = dir_ / "root";
    fs::create_directories(dir_ / "tmp");
  }
  // Starts the program; standard output and error go to `out`.
  std::optional<vesk_util::ChildProcess> start(std::vector<std::string> args, std::vector<std::string> env,
                                               const fs::path& out) {
    env.push_back("TMPDIR=" + (dir_ / "tmp").string());
    env.push_back("QOR_INSTALLER_INIT_DIR=" + (dir_ / "init.d").string());
    env.push_back("QOR_INSTALLER_OS_RELEASE=" + (dir_ / "os-release").string());
    env.push_back("VESK_META_URL=" + chain_.url());
    env.push_back("QOR_NAMED_DATA_FIRST_WAIT_MS=0");
    auto child = vesk_util::spawn_process({.program = QOR_INSTALLER_EXE, .args = args, .output_file = out, .env = env});
    EXPECT_TRUE(child.has_value());
    if (!child) return std::nullopt;
    return std::move(*child);
  }
  fs::path log_dir() const { return root_ / "log/app/qor-installer"; }
  // The process's own log file of the global module.
  fs::path global_log(pid_t pid) const { return log_dir() / (std::to_string(pid) + "_rCURRENT.log"); }

  vesk_meta_lib::testing::ChainDouble chain_;
  fs::path root_;
};

// Bind mode answers requests and logs each; a crash signal then ends it. The request lines
// reach the file on their own while the process waits, and those of a crash right after the
// requests are written out by the crash itself, with the panic record.
TEST_F(InstallerLogsE2eTest, CrashKeepsTheLinesBeforeItAndItsOwnRecord) {
  struct Case {
    int sig;
    int requests;
    bool wait_for_lines;  // before the signal
  };
  for (const Case& c : {Case{SIGABRT, 100, true}, Case{SIGSEGV, 5, false}}) {
    SCOPED_TRACE(::strsignal(c.sig));
    root_ = dir_ / ("root" + std::to_string(c.sig));
    const fs::path out = dir_ / ("bind" + std::to_string(c.sig) + ".out");
    auto child = start({"--bind", "--root", root_.string(), "--strict-host", "127.0.0.1", "--port", "0"}, {}, out);
    ASSERT_TRUE(child);
    ASSERT_TRUE(wait_until([&] { return read(out).find("}\n\n") != std::string::npos; })) << read(out);
    const std::string text = read(out);
    const size_t ip = text.find("\"ip\": [\"") + 8;
    auto sa = vesk_base::SocketAddr::parse(text.substr(ip, text.find('"', ip) - ip));
    ASSERT_TRUE(sa.has_value()) << text;
    const size_t tok = text.find("access_token: ") + 14;
    const std::string token = text.substr(tok, text.find('\n', tok) - tok);

    for (int i = 0; i < c.requests; ++i) {
      auto a = qor_control::testing::http_call(*sa, vesk_async_h1::Method::Get, "/check?access_token=" + token);
      ASSERT_EQ(a.status, 200) << a.body;
    }
    const fs::path log = global_log(child->id());
    const std::string request_line = "] recv tcp http request: GET /check, len=";
    if (c.wait_for_lines) {
      EXPECT_TRUE(wait_until([&] { return count_of(read(log), request_line) == size_t(c.requests); }))
          << count_of(read(log), request_line) << " request lines";
    }
    ASSERT_TRUE(child->kill(c.sig).has_value());
    auto st = child->wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->signal, c.sig);

    const std::string logged = read(log);
    EXPECT_EQ(count_of(logged, request_line), size_t(c.requests));
    std::vector<fs::path> panics;
    for (const auto& e : fs::directory_iterator(root_ / "log/panic")) panics.push_back(e.path());
    ASSERT_EQ(panics.size(), 1u);
    const std::string name = panics[0].filename().string();
    const std::string hash = name.substr(name.rfind('_') + 1, 32);
    EXPECT_NE(logged.find("] stack_hash=\n" + hash + "\n"), std::string::npos) << hash;
    EXPECT_NE(logged.find("panicked at 'fatal signal: " + std::string(::strsignal(c.sig)) + "'"), std::string::npos);
    EXPECT_NE(logged.find("] will report panic......\n"), std::string::npos);
  }
}

// The restore tool reads an archive's password from the environment; the installer's record of
// its environment names every variable but shows only the values of settings that hold no
// secret, in the log and on the terminal.
TEST_F(InstallerLogsE2eTest, EnvironmentRecordShowsNoPassword) {
  const std::string password = "correct-horse-battery-staple";
  const fs::path out = dir_ / "local.out";
  auto child = start({"--local", "--no-start", "--root", root_.string(), "--target", "solo"},
                     {"VESK_RESTORE_PASSWORD=" + password, "VESK_CHANNEL=nightly"}, out);
  ASSERT_TRUE(child);
  const pid_t pid = child->id();
  ASSERT_TRUE(child->wait().has_value());

  const std::string terminal = read(out);
  EXPECT_EQ(terminal.find(password), std::string::npos);
  EXPECT_NE(terminal.find("] env: VESK_RESTORE_PASSWORD\n"), std::string::npos) << terminal;
  const std::string logged = read(global_log(pid));
  EXPECT_NE(logged.find("] env: VESK_RESTORE_PASSWORD\n"), std::string::npos);
  EXPECT_NE(logged.find("] env: VESK_CHANNEL: nightly\n"), std::string::npos);
  EXPECT_NE(logged.find("] env: VESK_META_URL\n"), std::string::npos);
  for (const auto& e : fs::recursive_directory_iterator(root_ / "log")) {
    if (e.is_regular_file()) {
      EXPECT_EQ(read(e.path()).find(password), std::string::npos) << e.path();
    }
  }
}

// Each run writes its own set of files (named by its pid); a run's start keeps the sets of the
// ten runs before it and removes older ones.
TEST_F(InstallerLogsE2eTest, RunsLeaveTheirOwnAndTheTenNewestSets) {
  std::vector<std::string> pids;
  for (int i = 0; i < 15; ++i) {
    // An unknown target ends the run right after its start.
    auto child = start({"--root", root_.string(), "--target", "Default"}, {}, dir_ / "runs.out");
    ASSERT_TRUE(child);
    pids.push_back(std::to_string(child->id()));
    auto st = child->wait();
    ASSERT_TRUE(st.has_value());
    ASSERT_EQ(st->code, 255) << read(dir_ / "runs.out");
  }
  std::set<std::string> sets;
  for (const auto& e : fs::directory_iterator(log_dir())) {
    std::string name = e.path().filename().string();
    if (name.starts_with("wuq_")) name.erase(0, 4);
    sets.insert(name.substr(0, name.find('_')));
  }
  EXPECT_EQ(sets, std::set<std::string>(pids.end() - 11, pids.end()));
}

}  // namespace
}  // namespace qor_installer
