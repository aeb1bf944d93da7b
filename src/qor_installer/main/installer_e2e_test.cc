// The built qor-installer program, run in a temporary root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include "qor_control/testing/owner_client.h"
#include "qor_daemon/testing/file_test.h"
#include "qor_daemon/testing/package_fixture.h"
#include "qor_installer/asset/asset.h"
#include "qor_installer/control/control.h"
#include "qor_installer/testing/qr_reader.h"
#include "vesk_base/crypto/private_key.h"
#include "vesk_base/base/channel.h"
#include "vesk_base/base/unique_fd.h"
#include "vesk_base/testing/sanitizer_report.h"
#include "vesk_base/codec/raw/raw_util.h"
#include "vesk_base/objects/identity_file.h"
#include "vesk_base/crypto/hash.h"
#include "vesk_base/crypto/sha2.h"
#include "vesk_base/objects/any_named_object.h"
#include "vesk_base/objects/app_list.h"
#include "vesk_base/objects/dec_app.h"
#include "vesk_base/objects/object_id_builder.h"
#include "vesk_core/app/app_list.h"
#include "vesk_core/app/app_status.h"
#include "vesk_chunk_client/testing/chunk_service_double.h"
#include "vesk_core/app/dec_app.h"
#include "vesk_meta_lib/testing/chain_double.h"
#include "vesk_backup/testing/http_double.h"
#include "vesk_async_h1/testing/loopback.h"
#include "vesk_util/testing/held_port.h"
#include "vesk_util/testing/temp_dir.h"
#include "vesk_util/testing/zip_writer.h"
#include "vesk_util/util/process_util.h"

namespace qor_installer {
namespace {

namespace fs = std::filesystem;

using qor_daemon::testing::read;
using qor_daemon::testing::write;

class InstallerE2eTest : public vesk_util::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = dir_ / "root";
    fs::create_directories(dir_ / "tmp");
  }
  struct Run {
    int code = -1;
    std::string out;
  };
  // Starts the program with the test's settings; standard output and error go to `out`.
  vesk_util::ChildProcess start(std::vector<std::string> args, std::vector<std::string> env, const fs::path& out) {
    env.push_back("TMPDIR=" + (dir_ / "tmp").string());
    env.push_back("QOR_INSTALLER_INIT_DIR=" + (dir_ / "init.d").string());
    env.push_back("QOR_INSTALLER_OS_RELEASE=" + (dir_ / "os-release").string());
    env.push_back("VESK_META_URL=" + chain_.url());
    env.insert(env.end(), env_.begin(), env_.end());
    auto child = vesk_util::spawn_process({.program = QOR_INSTALLER_EXE, .args = args, .output_file = out, .env = env});
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
  }
  // Runs the program to its end with the test's settings; standard output and error together.
  Run run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    const bool own_chain = std::any_of(env.begin(), env.end(), [](const std::string& e) {
      return e.starts_with("VESK_META_URL=");
    });
    if (!own_chain) env.push_back("VESK_META_URL=" + chain_.url());
    env.push_back("TMPDIR=" + (dir_ / "tmp").string());
    env.push_back("QOR_INSTALLER_INIT_DIR=" + (dir_ / "init.d").string());
    env.push_back("QOR_INSTALLER_OS_RELEASE=" + (dir_ / "os-release").string());
    env.insert(env.end(), env_.begin(), env_.end());
    const fs::path out = dir_ / ("out" + std::to_string(runs_++));
    auto child = vesk_util::spawn_process({.program = QOR_INSTALLER_EXE, .args = args, .output_file = out, .env = env});
    EXPECT_TRUE(child.has_value());
    if (!child) return {};
    auto st = child->wait();
    Run r;
    r.code = st && st->code ? *st->code : -1;
    r.out = read(out);
    return r;
  }
  std::vector<std::string> local_args() const { return {"--local", "--root", root_.string(), "--target", "solo"}; }
  // The identity files hold one whole identity: the description's key is the key file's.
  std::string whole_identity() const {
    auto id = vesk_base::load_device_identity(root_ / "etc/desc");
    EXPECT_TRUE(id.has_value());
    if (!id) return "";
    EXPECT_EQ(*vesk_base::to_vec(id->first.desc.public_key), *vesk_base::to_vec(id->second.public_key()));
    return id->first.desc_device_id()->to_string();
  }

  vesk_meta_lib::testing::ChainDouble chain_;
  fs::path root_;
  int runs_ = 0;
  // Added to every run's environment. A named-data miss is retried at once: the programs' own
  // client asks the chain double, which knows none of the plain repositories' package ids.
  std::vector<std::string> env_ = {"QOR_NAMED_DATA_FIRST_WAIT_MS=0"};
};

// Waits until `file` holds `text`; false after a generous bound.
bool wait_for(const fs::path& file, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (read(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(InstallerE2eTest, HelpListsTheSeventeenOptions) {
  Run r = run({"--help"});
  EXPECT_EQ(r.code, 0);
  for (const char* opt : {"--force", "--local", "--target", "--no-start", "--overwrite", "--root", "--sync-repo",
                          "--sync-app-repo", "--download-app", "--init-qor-daemon", "--bind", "--port", "--host",
                          "--strict-host", "--ipv4-only", "--ipv6-only", "--start-qor"}) {
    EXPECT_NE(r.out.find(std::string(opt) + " "), std::string::npos) << opt;
  }
  EXPECT_NE(r.out.find("-f,--force"), std::string::npos);
  EXPECT_NE(r.out.find("Specify vesk root folder, default is /vesk"), std::string::npos);
  EXPECT_NE(r.out.find("Specify QOR bind service port, default is 1325"), std::string::npos);
}

TEST_F(InstallerE2eTest, BadBindValuesEndTheRunBeforeAnyListener) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--port", "70000"}, "invalid port: 70000, number too large to fit in target type\n"},
      {{"--port", "x1"}, "invalid port: x1, invalid digit found in string\n"},
      {{"--host", "1.2.3"}, "invalid host: 1.2.3, invalid IP address syntax\n"},
      {{"--port", "1", "--strict-host", "::g"}, "invalid strict-host: ::g, invalid IP address syntax\n"},
  };
  for (const auto& [extra, line] : cases) {
    std::vector<std::string> args = {"--bind", "--root", root_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    Run r = run(args);
    EXPECT_EQ(r.code, 255) << line;
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("will run qor activate control service"), std::string::npos);
  }
}

// Both given, IPv4 wins: the service listens on the machine's IPv4 addresses only.
TEST_F(InstallerE2eTest, OnlyIpv4AndOnlyIpv6TogetherListenOnIpv4) {
  const fs::path out = dir_ / "both.out";
  vesk_util::ChildProcess child =
      start({"--bind", "--root", root_.string(), "--port", "0", "--ipv4-only", "--ipv6-only"}, {}, out);
  ASSERT_TRUE(wait_for(out, "}\n\n")) << read(out);
  (void)child.kill(SIGKILL);
  (void)child.wait();
  const std::string text = read(out);
  EXPECT_NE(text.find("type: V4\n"), std::string::npos) << text;
  const size_t at = text.find("bind connect addr: [");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string addrs = text.substr(at, text.find('\n', at) - at);
  EXPECT_NE(addrs.find("127.0.0.1:"), std::string::npos) << addrs;
  EXPECT_EQ(addrs.find("[", std::string("bind connect addr: [").size()), std::string::npos) << addrs;  // no IPv6
}

// The run command with bind options only stays in bind mode with them, on the port it was given;
// the build is already made, so the script only checks it.
TEST_F(InstallerE2eTest, RunScriptWithOnlyBindOptionsRunsBindMode) {
  const fs::path build = fs::path(QOR_INSTALLER_EXE).parent_path().parent_path().parent_path();
  vesk_base::UniqueFd held = vesk_util::testing::hold_tcp_port(AF_INET, 0);
  ASSERT_TRUE(held);
  const std::string port = std::to_string(vesk_util::testing::local_port(held));
  held.reset();
  const fs::path out = dir_ / "script.out";
  auto child = vesk_util::spawn_process(
      {.program = "/bin/bash",
       .args = {fs::path(VESK_SOURCE_DIR) / "scripts/run-installer.sh", "--port", port, "--strict-host", "127.0.0.1",
                "--root", root_.string()},
       .output_file = out,
       .env = {"VESK_BUILD_DIR=" + build.string(), "TMPDIR=" + (dir_ / "tmp").string(),
               "QOR_INSTALLER_INIT_DIR=" + (dir_ / "init.d").string(),
               "QOR_INSTALLER_OS_RELEASE=" + (dir_ / "os-release").string(), "VESK_META_URL=" + chain_.url()}});
  ASSERT_TRUE(child.has_value());
  const bool shown = wait_for(out, "}\n\n");
  (void)child->kill(SIGTERM);
  (void)child->wait();
  const std::string text = read(out);
  ASSERT_TRUE(shown) << text;
  EXPECT_NE(text.find("Only bind options given: running bind mode with them."), std::string::npos) << text;
  EXPECT_NE(text.find("bind connect addr: [127.0.0.1:" + port + "]"), std::string::npos) << text;
}

TEST_F(InstallerE2eTest, UnknownTargetEndsTheRunWithNothingWritten) {
  Run r = run({"--root", root_.string(), "--target", "Default", "--port", "70000"});
  EXPECT_EQ(r.code, 255);
  EXPECT_NE(r.out.find("unknown install target: Default"), std::string::npos);
  EXPECT_EQ(r.out.find("invalid port"), std::string::npos);  // a bind option outside bind mode
  EXPECT_FALSE(fs::exists(root_ / "etc"));
  EXPECT_NE(r.out.find("root dir is " + root_.string()), std::string::npos);
}

TEST_F(InstallerE2eTest, SecondInstanceExitsOne) {
  fs::create_directories(root_ / "run/locks");
  const fs::path lock = root_ / "run/locks/vesk_plock_qor-installer.lock";
  int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  Run r = run({"--root", root_.string(), "--target", "solo"});
  ::close(fd);
  EXPECT_EQ(r.code, 1);
  EXPECT_FALSE(fs::exists(root_ / "etc"));
  // No pid file names the holder: the line says so without a pid.
  EXPECT_NE(r.out.find("qor-installer failed: another run holds the root folder " + root_.string() +
                       "; wait for it to end, or choose another with --root"),
            std::string::npos)
      << r.out;

  // A run that holds the root: the second names its pid, and the first goes on.
  const fs::path out = dir_ / "first.out";
  vesk_util::ChildProcess first =
      start({"--bind", "--root", root_.string(), "--strict-host", "127.0.0.1", "--port", "0"}, {}, out);
  ASSERT_TRUE(wait_for(out, "}\n\n")) << read(out);
  r = run({"--bind", "--root", root_.string(), "--port", "0"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("process mutex already exists! service=qor-installer"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("qor-installer failed: another run (pid " + std::to_string(first.id()) +
                       ") holds the root folder " + root_.string() + "; wait for it to end"),
            std::string::npos)
      << r.out;
  auto still = first.try_wait();
  ASSERT_TRUE(still.has_value());
  EXPECT_FALSE(still->has_value());
  (void)first.kill(SIGKILL);
  (void)first.wait();

  // A run under another root that holds the machine-wide probe: this root is not the cause.
  const fs::path probe = dir_ / "tmp/vesk_plock_qor-installer.lock";
  fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  r = run({"--bind", "--root", root_.string(), "--port", "0"});
  ::close(fd);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("qor-installer failed: another run of qor-installer, under another root folder, is running on "
                       "this machine; wait for it to end"),
            std::string::npos)
      << r.out;
}

// A pid file that cannot be made is no other instance: the run names the file and the cause.
TEST_F(InstallerE2eTest, PidFileThatCannotBeMadeIsNamed) {
  const fs::path pid = root_ / "run/qor-installer.pid";
  fs::create_directories(pid / "inside");
  Run r = run({"--bind", "--root", root_.string(), "--port", "0"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("pid file path is a folder! file=" + pid.string()), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("target process already in running!"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("qor-installer cannot use the root folder " + root_.string() + ": the pid file " +
                       pid.string() + " is a folder, not a file; choose another with --root"),
            std::string::npos)
      << r.out;

  // A full disk: the pid cannot be written.
  const fs::path small = dir_ / "full";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "no tmpfs mount here";
  const fs::path root = small / "root";
  fs::create_directories(root / "run/locks");
  {
    std::ofstream fill(small / "fill", std::ios::binary);
    const std::string block(4096, 'x');
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) fill.flush();
  }
  r = run({"--bind", "--root", root.string(), "--port", "0"});
  ::umount2(small.c_str(), MNT_DETACH);
  EXPECT_EQ(r.code, 1);
  const fs::path full_pid = root / "run/qor-installer.pid";
  EXPECT_NE(r.out.find("write pid file error! file=" + full_pid.string() + ", err=No space left on device"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("target process already in running!"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("qor-installer cannot use the root folder " + root.string() + ": the pid file " +
                       full_pid.string() + " cannot be written (No space left on device); choose another with "
                       "--root"),
            std::string::npos)
      << r.out;
}

TEST_F(InstallerE2eTest, AssetsFollowTheChannelAndTheInitScriptTheRoot) {
  for (const char* channel : {"nightly", "beta", "stable"}) {
    fs::remove_all(root_);
    run({"--root", root_.string()}, {std::string("VESK_CHANNEL=") + channel});
    const std::string variant = std::string(channel) == "beta" ? "default/beta/" : "default/";
    for (const char* name : {"vesk_repo.desc", "pn.desc"}) {
      auto want = *Asset::get(variant + name);
      EXPECT_EQ(read(root_ / "etc/desc" / name), std::string(want.begin(), want.end())) << channel << " " << name;
    }
    auto gw = *Asset::get("default/gateway.toml");
    EXPECT_EQ(read(root_ / "etc/gateway/gateway.toml"), std::string(gw.begin(), gw.end()));
    EXPECT_TRUE(fs::exists(root_ / "etc/qor-daemon/system-config.toml"));
  }
  const std::string script = read(dir_ / "init.d/qor-daemon");
  EXPECT_NE(script.find("VESK_ROOT='" + root_.string() + "'\n"), std::string::npos);
  EXPECT_EQ(fs::status(dir_ / "init.d/qor-daemon").permissions() & fs::perms::all, fs::perms(0755));
}

TEST_F(InstallerE2eTest, LocalCreatesTheIdentityAndRegistersIt) {
  Run r = run(local_args());
  EXPECT_NE(r.out.find("create desc on meta success! txid="), std::string::npos) << r.out;
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "etc/desc/device.sec").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string id = whole_identity();
  auto stored = chain_.stored(*vesk_base::ObjectId::from_str(id));
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->value.index(), vesk_base_meta::SavedMetaObject::kDevice);
  EXPECT_EQ(std::get<vesk_base::Device>(stored->value).desc_device_id()->to_string(), id);

  // A second run keeps the identity and registers it again: the chain already holding that
  // very description counts as registered.
  r = run(local_args());
  EXPECT_NE(r.out.find("device.desc & device.sec already exists: id=" + id), std::string::npos);
  EXPECT_NE(r.out.find("device desc already on meta: device=" + id), std::string::npos) << r.out;
  EXPECT_EQ(whole_identity(), id);
  EXPECT_EQ(chain_.count(vesk_meta_lib::testing::ChainDouble::Kind::Commit), 2);
}

TEST_F(InstallerE2eTest, HalfPresentIdentityNeedsForce) {
  run(local_args());
  const std::string old_id = whole_identity();
  fs::remove(root_ / "etc/desc/device.desc");
  Run r = run(local_args());
  EXPECT_EQ(r.code, 255);
  EXPECT_NE(r.out.find("device.desc or device.sec already exists! "), std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "etc/desc/device.desc"));
  EXPECT_EQ(r.out.find("current target"), std::string::npos);  // the run ended at the identity step

  run(local_args());  // restore a whole pair: move the key aside by hand, as an operator would
  fs::rename(root_ / "etc/desc/device.sec", root_ / "etc/desc/old.sec");
  fs::remove(root_ / "etc/desc/device.desc");
  run(local_args());
  const std::string id = whole_identity();
  std::vector<std::string> args = local_args();
  args.push_back("--force");
  r = run(args);
  EXPECT_NE(r.out.find("create desc on meta success!"), std::string::npos);
  EXPECT_NE(whole_identity(), id);
  EXPECT_NE(id, old_id);
}

TEST_F(InstallerE2eTest, BlackHoledChainFailsCleanlyWithinTheBound) {
  chain_.set_fault(vesk_meta_lib::testing::ChainDouble::Fault::Silent);
  Run r = run(local_args(), {"QOR_INSTALLER_CHAIN_TIMEOUT=2"});
  EXPECT_EQ(r.code, 255);
  EXPECT_NE(r.out.find("create desc on meta error! peerid="), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("meta request timeout!"), std::string::npos);
  EXPECT_NE(r.out.find("did not answer within 2 s; check the network"), std::string::npos) << r.out;
  whole_identity();  // the files stay for the next run

  // The device configuration's fetch, a request of the daemon core, keeps the same bound: its
  // own is two minutes.
  const auto t0 = std::chrono::steady_clock::now();
  r = run({"--root", root_.string(), "--target", "default", "--no-start"}, {"QOR_INSTALLER_CHAIN_TIMEOUT=2"});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(100)) << r.out;
  EXPECT_EQ(r.code, 255) << r.out;
  EXPECT_NE(r.out.find("did not answer within 2 s; check the network"), std::string::npos) << r.out;
}

// kill -9 anywhere in the identity step leaves whole files, and a rerun completes it.
TEST_F(InstallerE2eTest, KilledDuringTheIdentityStepThenRerun) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(0, 400);
  for (int i = 0; i < 6; ++i) {
    fs::remove_all(root_);
    const int d = delay_ms(rng);
    vesk_util::ChildProcess child = start(local_args(), {}, dir_ / "killed.out");
    std::this_thread::sleep_for(std::chrono::milliseconds(d));
    (void)child.kill(SIGKILL);
    (void)child.wait();
    for (const char* f : {"device.desc", "device.sec"}) {
      if (fs::exists(root_ / "etc/desc" / f)) {
        EXPECT_GT(fs::file_size(root_ / "etc/desc" / f), 0u) << d;
      }
    }
    Run r = run(local_args());
    const bool registered = r.out.find("create desc on meta success!") != std::string::npos ||
                            r.out.find("device desc already on meta: device=") != std::string::npos;
    EXPECT_TRUE(registered) << "killed after " << d << " ms\n" << r.out;
    EXPECT_NE(r.out.find("current target: solo"), std::string::npos);
    whole_identity();
  }
}

// What the run says when something is wrong is the cause, not a text that hides it.
TEST_F(InstallerE2eTest, FailuresSayWhatWentWrong) {
  // A listener that cannot bind anywhere: an address not on this machine, or a port taken.
  vesk_base::UniqueFd taken = vesk_util::testing::hold_tcp_port(AF_INET, 0, true);
  ASSERT_TRUE(taken);
  const std::string port = std::to_string(vesk_util::testing::local_port(taken));
  const std::vector<std::string> hosts_and_ports[] = {
      {"--strict-host", "203.0.113.9", "--port", "0"},
      {"--strict-host", "127.0.0.1", "--port", port},
  };
  const std::string closing[] = {
      "qor-installer failed: the bind service could not listen on 203.0.113.9:0 (Cannot assign requested address); "
      "check --host and --strict-host, or choose another port with --port",
      "qor-installer failed: the bind service could not listen on 127.0.0.1:" + port + ": port " + port +
          " is in use there; choose another port with --port",
  };
  for (size_t i = 0; i < std::size(hosts_and_ports); ++i) {
    std::vector<std::string> args = {"--bind", "--root", root_.string()};
    args.insert(args.end(), hosts_and_ports[i].begin(), hosts_and_ports[i].end());
    Run r = run(args);
    EXPECT_EQ(r.code, 255);
    EXPECT_NE(r.out.find("run QOR bind service failed! err: (Failed, vesk-control bind local address failed!, None)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(closing[i]), std::string::npos) << r.out;
  }

  // A root that is a file: the lock cannot be made, which is not another instance.
  write(dir_ / "a-file", "x");
  Run r = run({"--bind", "--root", (dir_ / "a-file").string(), "--port", "0"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("open lock file error! file=" + (dir_ / "a-file/run/locks").string()), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("process mutex already exists!"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("qor-installer cannot use the root folder " + (dir_ / "a-file").string() + ": " +
                       (dir_ / "a-file").string() + " is a file, not a folder; choose another with --root"),
            std::string::npos)
      << r.out;
  // A root on a file system mounted read-only: the same code, and the line says why.
  const fs::path ro = dir_ / "ro";
  fs::create_directories(ro);
  if (::mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, "size=1m") == 0) {
    r = run({"--root", (ro / "root").string(), "--target", "solo"});
    ::umount2(ro.c_str(), MNT_DETACH);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("qor-installer cannot use the root folder " + (ro / "root").string() + ": " + ro.string() +
                         " cannot be written by this user (Read-only file system)"),
              std::string::npos)
        << r.out;
  }

  // A chain node that answers 500: the run ends on a line that names the status and the setting.
  chain_.set_fault(vesk_meta_lib::testing::ChainDouble::Fault::Status500Text);
  r = run(local_args());
  chain_.set_fault(vesk_meta_lib::testing::ChainDouble::Fault::None);
  EXPECT_EQ(r.code, 255);
  std::string node = chain_.url();
  if (node.ends_with('/')) node.pop_back();
  EXPECT_NE(r.out.find("qor-installer failed: the chain node " + node + " answered HTTP 500; check the "
                       "network, or name another node in VESK_META_URL"),
            std::string::npos)
      << r.out;

  // A chain URL setting that does not parse stops the chain step; no other node is asked.
  r = run(local_args(), {"VESK_META_URL=not a url"});
  EXPECT_EQ(r.code, 255);
  EXPECT_NE(r.out.find("invalid chain service url from VESK_META_URL: not a url"), std::string::npos) << r.out;
  EXPECT_EQ(chain_.count(vesk_meta_lib::testing::ChainDouble::Kind::Commit), 0);
}

TEST_F(InstallerE2eTest, BindModeShowsTheCodeAndEndsWhenTheOwnerBinds) {
  const fs::path out = dir_ / "bind.out";  // a file, not a terminal: every line must still arrive
  vesk_util::ChildProcess child =
      start({"--bind", "--root", root_.string(), "--strict-host", "127.0.0.1", "--port", "0"}, {}, out);
  ASSERT_TRUE(wait_for(out, "}\n\n")) << read(out);
  std::string text = read(out);
  const size_t code_at = text.find("\n{\n    \"flag\"");
  ASSERT_NE(code_at, std::string::npos);
  const std::string code = text.substr(code_at, text.find("\n}\n", code_at) + 3 - code_at);
  // The whole QR code arrives while the installer waits, and reads back as the code.
  auto drawing = render_qr_dense(code);
  ASSERT_TRUE(drawing.has_value());
  ASSERT_TRUE(wait_for(out, code + "\n" + *drawing + "\n" + std::string(kNextStep) + "\n")) << read(out);
  text = read(out);
  EXPECT_EQ(testing::zbar_decode(*drawing, dir_), code);

  // The address the code shows, then the owner's bind over HTTP.
  const size_t ip = code.find("\"ip\": [\"") + 8;
  const std::string addr = code.substr(ip, code.find('"', ip) - ip);
  auto sa = vesk_base::SocketAddr::parse(addr);
  ASSERT_TRUE(sa.has_value()) << addr;
  EXPECT_EQ(text.find("access_token: ") != std::string::npos, true);
  qor_control::testing::OwnerClient owner = qor_control::testing::OwnerClient::create();
  auto answer = qor_control::testing::http_call(*sa, vesk_async_h1::Method::Post, "/bind",
                                                owner.activate_info(0).to_json());
  EXPECT_EQ(answer.status, 200) << answer.body;
  auto st = child.wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0);
  EXPECT_NE(read(out).find("device: " + owner.device_id() + "\nzone's owner: " + owner.owner_id() +
                           "\nQOR bind success!\nrun QOR bind service success!\n"),
            std::string::npos)
      << read(out);

  // Bound now: a second run only says so, and opens no listener.
  Run again = run({"--bind", "--root", root_.string(), "--strict-host", "127.0.0.1", "--port", "0"});
  EXPECT_EQ(again.code, 0);
  EXPECT_NE(again.out.find("device: " + owner.device_id() + "\nzone's owner: " + owner.owner_id() +
                           "\nQOR bind already!\nrun QOR bind service success!\n"),
            std::string::npos)
      << again.out;
  EXPECT_EQ(again.out.find("will run qor activate control service"), std::string::npos);
}


// A request with two lengths that two readers could take differently gets 400 and the end of the
// connection: the bytes after it, a whole /check, are never served. The same length repeated is
// that length, and a head of bare LF lines is answered at once, not at the head time-out.
TEST_F(InstallerE2eTest, BindModeRefusesTwoLengthsAndReadsBareLineFeeds) {
  const fs::path out = dir_ / "bind.out";
  vesk_util::ChildProcess child =
      start({"--bind", "--root", root_.string(), "--strict-host", "127.0.0.1", "--port", "0"}, {}, out);
  ASSERT_TRUE(wait_for(out, "}\n\n")) << read(out);
  const std::string text = read(out);
  const size_t ip = text.find("\"ip\": [\"") + 8;
  auto sa = vesk_base::SocketAddr::parse(text.substr(ip, text.find('"', ip) - ip));
  ASSERT_TRUE(sa.has_value()) << text;
  const std::string check = "GET /check HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
  for (const char* lengths : {"Content-Length: 42\r\nContent-Length: 2\r\n", "Content-Length: 2, 42\r\n"}) {
    vesk_async_h1::testing::RawClient c(sa->port(), 15000);
    c.send("POST /bind HTTP/1.1\r\nhost: 127.0.0.1\r\n" + std::string(lengths) + "\r\n{}" + check);
    std::string answer;
    EXPECT_TRUE(c.wait_closed(&answer)) << lengths;
    EXPECT_EQ(answer, "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n") << lengths;
  }
  {
    vesk_async_h1::testing::RawClient c(sa->port(), 15000);
    c.send("GET /check HTTP/1.1\r\nhost: 127.0.0.1\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n" + check);
    std::string both = c.recv_at_least(1);
    for (int i = 0; i < 100 && both.find("HTTP/1.1 200", 1) == std::string::npos; ++i) both += c.recv_at_least(1);
    EXPECT_TRUE(both.starts_with("HTTP/1.1 200")) << both;
    EXPECT_NE(both.find("HTTP/1.1 200", 1), std::string::npos) << "the pipelined request is served too: " << both;
  }
  {
    vesk_async_h1::testing::RawClient c(sa->port(), 15000);
    const auto sent = std::chrono::steady_clock::now();
    c.send("GET /check HTTP/1.1\nhost: 127.0.0.1\nconnection: close\n\n");
    std::string answer;
    c.wait_closed(&answer);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find(R"("activation":)"), std::string::npos) << answer;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(15));
  }
  ASSERT_TRUE(child.kill(SIGTERM));
  (void)child.wait();
}

// SIGTERM while bind mode waits for the owner: the run ends by the signal, saying so, with its
// runtime shut down first and nothing a sanitizer build would report.
TEST_F(InstallerE2eTest, SigtermInBindModeEndsByTheSignal) {
  const fs::path out = dir_ / "bind.out";
  vesk_util::ChildProcess child =
      start({"--bind", "--root", root_.string(), "--strict-host", "127.0.0.1", "--port", "0"}, {}, out);
  ASSERT_TRUE(wait_for(out, "}\n\n")) << read(out);
  ASSERT_TRUE(child.kill(SIGTERM));
  auto st = child.wait();
  ASSERT_TRUE(st);
  const std::string text = read(out);
  EXPECT_EQ(st->signal, SIGTERM) << text;
  EXPECT_NE(text.find("qor-installer stopped by Terminated"), std::string::npos) << text;
  EXPECT_EQ(vesk_base::testing::sanitizer_report(text), "") << text;
  EXPECT_FALSE(fs::exists(root_ / "run/qor-installer.pid"));
}

// The bind port held by another program on every address, and on the IPv4 wildcard only.
TEST_F(InstallerE2eTest, BindPortHeldElsewhereIsNamedAndNeverShown) {
  vesk_base::UniqueFd v4 = vesk_util::testing::hold_tcp_port(AF_INET, 0);
  ASSERT_TRUE(v4);
  const uint16_t p = vesk_util::testing::local_port(v4);
  const std::string port = std::to_string(p);
  vesk_base::UniqueFd v6 = vesk_util::testing::hold_tcp_port(AF_INET6, p);
  if (v6) {
    Run r = run({"--bind", "--root", root_.string(), "--port", port});
    EXPECT_EQ(r.code, 255) << r.out;
    EXPECT_NE(r.out.find("run QOR bind service failed! err: (Failed, vesk-control bind local address failed!, None)"),
              std::string::npos)
        << r.out;
    const size_t at = r.out.find("qor-installer failed: the bind service could not listen on ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_NE(line.find("127.0.0.1:" + port), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(": port " + port + " is in use there; choose another port with --port, or end the "
                               "program that holds it"))
        << line;
    v6.reset();
  }

  // The IPv4 wildcard only: the IPv6 listeners start, and only they are shown.
  const fs::path out = dir_ / "v4held.out";
  vesk_util::ChildProcess child = start({"--bind", "--root", root_.string(), "--port", port}, {}, out);
  bool shown = false;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !shown && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    const std::string now = read(out);
    shown = now.find("}\n\n") != std::string::npos || now.find("run QOR bind service failed!") != std::string::npos;
  }
  (void)child.kill(SIGKILL);
  (void)child.wait();
  ASSERT_TRUE(shown) << read(out);
  const std::string text = read(out);
  if (text.find("run QOR bind service failed!") != std::string::npos) {
    GTEST_SKIP() << "this machine has no IPv6 address to listen on:\n" << text;
  }
  // The lines before the start still name every address.
  EXPECT_NE(text.find("will display control address as [127.0.0.1:" + port), std::string::npos) << text;
  const size_t line = text.find("could not listen on ");
  ASSERT_NE(line, std::string::npos) << text;
  const std::string said = text.substr(line, text.find('\n', line) - line);
  EXPECT_NE(said.find("127.0.0.1:" + port), std::string::npos) << said;
  EXPECT_TRUE(said.ends_with(": port " + port + " is in use there; the addresses below are the ones that serve, "
                             "and --port chooses another port"))
      << said;
  const size_t addrs = text.find("bind connect addr: [");
  ASSERT_NE(addrs, std::string::npos);
  const std::string listed = text.substr(addrs, text.find('\n', addrs) - addrs);
  const size_t code_at = text.find("\n{\n    \"flag\"");
  ASSERT_NE(code_at, std::string::npos);
  const std::string code = text.substr(code_at, text.find("\n}\n", code_at) + 3 - code_at);
  for (const std::string& shown_text : {listed, code}) {
    EXPECT_EQ(shown_text.find("127.0.0.1:"), std::string::npos) << shown_text;
    EXPECT_NE(shown_text.find("]:" + port), std::string::npos) << shown_text;  // the IPv6 ones
  }
  // The QR code is the code with the IPv6 addresses only.
  EXPECT_NE(text.find(code + "\n" + *render_qr_dense(code) + "\n"), std::string::npos);
}

// A chain node that refuses: the retries say when the next try comes, the last gives up at
// once, and the run ends on the line that names the node and the setting.
TEST_F(InstallerE2eTest, RefusingChainNodeEndsOnALineThatNamesIt) {
  vesk_base::UniqueFd closed = vesk_util::testing::hold_tcp_port(AF_INET, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(vesk_util::testing::local_port(closed));
  closed.reset();  // nothing listens there now: every connection is refused
  Run r = run({"--root", root_.string(), "--target", "default", "--no-start"},
              {"VESK_META_URL=" + url + "/", "QOR_DEVICE_CONFIG_FIRST_WAIT_MS=50"});
  EXPECT_EQ(r.code, 255) << r.out;
  for (const char* line : {"chain node not reachable (attempt 1 of 4), next try in 1 s",
                           "chain node not reachable (attempt 3 of 4), next try in 1 s",
                           "chain node not reachable (attempt 4 of 4), giving up\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_NE(r.out.find("qor-installer failed: the chain node " + url + " refused the connection; check the network, "
                       "or name another node in VESK_META_URL"),
            std::string::npos)
      << r.out;
}

// Every file under `dir`, read whole, with its mode; and the folders' modes.
struct Tree {
  std::vector<std::pair<fs::path, std::string>> files;
  std::vector<std::pair<fs::path, unsigned>> modes;
};
Tree read_tree(const fs::path& dir) {
  Tree t;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) t.modes.emplace_back(dir, st.st_mode & 0777);
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (::stat(e.path().c_str(), &st) != 0) continue;
    t.modes.emplace_back(e.path(), st.st_mode & 0777);
    if (e.is_regular_file()) t.files.emplace_back(e.path(), read(e.path()));
  }
  return t;
}

// A neighbour's requests that once put secrets into the log: a bind body with a stray byte
// after it (the parser's text quoted the key), and the token under near names (the URL was
// logged whole). None of it reaches any file under the log folder, and no other local user can
// read those files.
TEST_F(InstallerE2eTest, BindModeLogsNoSecretAndKeepsItsLogsPrivate) {
  const fs::path out = dir_ / "bind.out";
  vesk_util::ChildProcess child =
      start({"--bind", "--root", root_.string(), "--strict-host", "127.0.0.1", "--port", "0"}, {}, out);
  ASSERT_TRUE(wait_for(out, "}\n\n")) << read(out);
  const std::string text = read(out);
  const size_t ip = text.find("\"ip\": [\"") + 8;
  auto sa = vesk_base::SocketAddr::parse(text.substr(ip, text.find('"', ip) - ip));
  ASSERT_TRUE(sa.has_value()) << text;
  const size_t tok = text.find("access_token: ") + 14;
  const std::string token = text.substr(tok, text.find('\n', tok) - tok);
  ASSERT_EQ(token.size(), 12u) << text;

  qor_control::testing::OwnerClient leaked = qor_control::testing::OwnerClient::create();
  const std::string key = leaked.device_key_hex();
  for (const char* stray : {"x", "}", " 1"}) {
    auto a = qor_control::testing::http_call(*sa, vesk_async_h1::Method::Post, "/bind",
                                             leaked.activate_info(0).to_json() + stray);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.body.find(key.substr(0, 16)), std::string::npos) << a.body;
  }
  for (const std::string query : {"Access_Token=", "token=", "x=1;access_token=", "access_token%20="}) {
    auto a = qor_control::testing::http_call(*sa, vesk_async_h1::Method::Get, "/check?" + query + token, "",
                                             {{"origin", "http://192.168.1.9"}});
    EXPECT_EQ(a.status, 400) << query << ": " << a.body;
  }
  qor_control::testing::OwnerClient owner = qor_control::testing::OwnerClient::create();
  auto bound = qor_control::testing::http_call(*sa, vesk_async_h1::Method::Post, "/bind",
                                               owner.activate_info(0).to_json());
  EXPECT_EQ(bound.status, 200) << bound.body;
  auto st = child.wait();  // the bind ends the run: every log line is written out
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0) << read(out);

  Tree logs = read_tree(root_ / "log");
  ASSERT_FALSE(logs.files.empty());
  bool saw_refusal = false;
  for (const auto& [path, content] : logs.files) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(content.find(key.substr(0, 16)), std::string::npos);
    EXPECT_EQ(content.find(token), std::string::npos);
    saw_refusal = saw_refusal || content.find("parse bind info error: invalid JSON: syntax error at byte ") !=
                                     std::string::npos;
  }
  EXPECT_TRUE(saw_refusal) << "the refusals were logged, by kind and offset";
  for (const auto& [path, mode] : logs.modes) {
    EXPECT_EQ(mode, fs::is_directory(path) ? 0700u : 0600u) << path;
  }
}

// The device daemon's service list with its own entry and one other service.
std::string service_list(const std::vector<std::pair<std::string, std::string>>& services) {
  std::string text;
  int id = 0;
  for (const auto& [name, fid] : services) {
    ++id;
    text += "[[service]]\nid = \"" + std::to_string(id) + "\"\nname = \"" + name + "\"\nfid = \"" + fid +
            "\"\nversion = \"1.0." + std::to_string(id) + "\"\nenable = true\ntarget_state = \"Run\"\n";
  }
  return text;
}

// A daemon package whose start script only records that it ran (in the service folder) and
// ends, so no test leaves a process behind.
fs::path daemon_package(const fs::path& out_dir, const std::string& name, const std::string& start_line,
                        std::map<std::string, std::string> extra = {}) {
  qor_daemon::testing::ScriptPackageOptions options;
  options.extra = std::move(extra);
  options.package_cfg = R"({"version":"1.0.1","scripts":{"start":")" + start_line +
                        R"(","stop":"sh {root}/stop.sh","status":"sh {root}/status.sh"}})";
  options.extra["start.sh"] = "echo started >> start.log\n";
  return qor_daemon::testing::make_script_package(out_dir, name, options);
}

class InstallerDaemonE2eTest : public InstallerE2eTest {
 protected:
  // A solo root whose repo_store holds the service list and the daemon's package P.
  void seed(const std::string& start_line = "sh {root}/start.sh") {
    write(root_ / "repo_store/device-config.toml", service_list({{"other", "Q"}, {"qor-daemon", "P"}}));
    fs::path zip = daemon_package(dir_ / "pkgs", "P", start_line);
    fs::copy_file(zip, root_ / "repo_store/P.zip");
  }
  fs::path service_dir() const { return root_ / "services/qor-daemon"; }
};

TEST_F(InstallerDaemonE2eTest, SoloInstallUnpacksAndStartsTheDaemon) {
  seed();
  Run r = run({"--root", root_.string(), "--target", "solo"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(fs::exists(service_dir() / "current/package.cfg")) << r.out;
  EXPECT_FALSE(fs::exists(root_ / "services/other"));  // the installer takes the daemon's entry only
  EXPECT_EQ(read(root_ / "etc/qor-daemon/device-config.toml"), read(root_ / "repo_store/device-config.toml"));
  EXPECT_NE(r.out.find("init qor-daemon success! fid=P, version=1.0.2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("init qor finished!!!"), std::string::npos);
  EXPECT_TRUE(wait_for(service_dir() / "start.log", "started\n")) << r.out;
}

TEST_F(InstallerDaemonE2eTest, NoStartThenStartQor) {
  seed();
  Run r = run({"--root", root_.string(), "--target", "solo", "--no-start"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(fs::exists(service_dir() / "current/package.cfg"));
  EXPECT_EQ(r.out.find("spawn service success"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("init qor finished!!!"), std::string::npos);

  // Start mode works from the list already on disk: the source may be gone by now.
  fs::remove(root_ / "repo_store/device-config.toml");
  r = run({"--root", root_.string(), "--start-qor", "--target", "no-such-target"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("spawn service success, service=qor-daemon"), std::string::npos) << r.out;
  EXPECT_TRUE(wait_for(service_dir() / "start.log", "started\n"));
}

TEST_F(InstallerDaemonE2eTest, DaemonThatCannotStartFailsTheRun) {
  seed("no-such-daemon-program-of-this-test {root}/start.sh");
  Run r = run({"--root", root_.string(), "--target", "solo"});
  EXPECT_EQ(r.code, 255) << r.out;
  EXPECT_NE(r.out.find("start qor-daemon failed! err="), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("init qor finished!!!"), std::string::npos);
  r = run({"--root", root_.string(), "--start-qor"});
  EXPECT_EQ(r.code, 255) << r.out;
}

// A list from the source without the daemon, or one that does not parse, is refused with its
// error and never replaces the good one on disk: start mode goes on working from that one.
TEST_F(InstallerDaemonE2eTest, BadListFromTheSourceKeepsTheStoredOne) {
  write(root_ / "repo_store/device-config.toml", service_list({{"other", "Q"}}));
  Run r = run({"--root", root_.string(), "--target", "solo"});
  EXPECT_EQ(r.code, 255);
  EXPECT_NE(r.out.find("device config from repo lists no qor-daemon, the stored one is kept!"), std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(root_ / "etc/qor-daemon/device-config.toml"));

  seed();
  r = run({"--root", root_.string(), "--target", "solo", "--no-start"});
  ASSERT_EQ(r.code, 0) << r.out;
  const std::string good = read(root_ / "etc/qor-daemon/device-config.toml");
  const std::pair<std::string, const char*> bad[] = {
      {service_list({{"other", "Q"}}), "device config from repo lists no qor-daemon, the stored one is kept!"},
      {"[[service]\nname = ", "device config from repo refused, the stored one is kept! err="},
  };
  for (const auto& [served, refusal] : bad) {
    SCOPED_TRACE(refusal);
    write(root_ / "repo_store/device-config.toml", served);
    r = run({"--root", root_.string(), "--target", "solo", "--no-start"});
    EXPECT_EQ(r.code, 255);
    EXPECT_NE(r.out.find(refusal), std::string::npos) << r.out;
    EXPECT_EQ(read(root_ / "etc/qor-daemon/device-config.toml"), good);
  }
  r = run({"--root", root_.string(), "--start-qor"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("spawn service success, service=qor-daemon"), std::string::npos) << r.out;
}

// kill -9 anywhere in a package sync: whatever is in the store under a package's name is the
// whole package, and a rerun completes the store and then, with --init-qor-daemon, the daemon.
TEST_F(InstallerDaemonE2eTest, KilledDuringThePackageSyncThenRerun) {
  const fs::path source = dir_ / "source";
  std::vector<std::pair<std::string, std::string>> list = {{"qor-daemon", "P"}, {"nested", "D/linux/pkg.zip"}};
  std::map<std::string, fs::path> sources = {{"P", daemon_package(source, "P", "sh {root}/start.sh")},
                                             {"D_linux_pkg.zip", source / "D/linux/pkg.zip"}};
  std::mt19937 rng(std::random_device{}());
  std::string blob(1 << 20, '\0');
  for (int i = 0; i < 24; ++i) {
    const std::string fid = "S" + std::to_string(i);
    for (char& c : blob) c = static_cast<char>(rng());
    write(source / fid, blob);
    list.emplace_back("svc" + std::to_string(i), fid);
    sources[fid] = source / fid;
  }
  write(source / "D/linux/pkg.zip", blob.substr(0, 4096));
  const std::string system_config = "[device]\ntarget = \"x86_64-unknown-linux-gnu\"\nconfig_desc = \"local\"\n\n"
                                    "[[repository]]\ntype = \"local\"\nlocal_store = \"" + source.string() + "\"\n";
  auto seed_root = [&] {
    fs::remove_all(root_);
    write(root_ / "etc/qor-daemon/system-config.toml", system_config);
    write(root_ / "repo_store/device-config.toml", service_list(list));
  };
  // Every package file in the store is whole.
  auto check_store = [&](const std::string& when) {
    for (const auto& [name, src] : sources) {
      const fs::path in_store = root_ / "repo_store" / name;
      if (fs::exists(in_store)) {
        EXPECT_EQ(read(in_store), read(src)) << name << " " << when;
      }
    }
  };
  const std::vector<std::string> args = {"--root", root_.string(), "--target", "solo", "--sync-repo"};
  // Kills land anywhere in a whole run: its length on this machine, measured first.
  seed_root();
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_EQ(run(args).code, 0);
  const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
  std::uniform_int_distribution<int> delay_ms(0, static_cast<int>(whole.count()));
  for (int i = 0; i < 6; ++i) {
    seed_root();
    const int d = delay_ms(rng);
    vesk_util::ChildProcess child = start(args, {}, dir_ / "killed.out");
    std::this_thread::sleep_for(std::chrono::milliseconds(d));
    (void)child.kill(SIGKILL);
    (void)child.wait();
    check_store("killed after " + std::to_string(d) + " ms");
    std::vector<std::string> rerun = args;
    rerun.push_back("--init-qor-daemon");
    rerun.push_back("--no-start");
    Run r = run(rerun);
    ASSERT_EQ(r.code, 0) << r.out;
    check_store("after the rerun");
    for (const auto& [name, src] : sources) EXPECT_TRUE(fs::exists(root_ / "repo_store" / name)) << name;
    for (const auto& e : fs::directory_iterator(root_ / "repo_store")) {
      EXPECT_NE(e.path().filename().string()[0], '.') << e.path();  // no temporary file left
    }
    EXPECT_TRUE(fs::exists(service_dir() / "current/package.cfg")) << r.out;
  }
}

// Ctrl-C or SIGTERM while the daemon's package downloads: the run ends by that signal, leaves
// nothing below {root}/tmp, no pid file and no empty service folder, and the next run succeeds.
TEST_F(InstallerDaemonE2eTest, InterruptedDownloadLeavesNothingBehind) {
  // Larger than the download's write buffer, in noise that does not compress: the file grows
  // on disk while the package arrives.
  std::mt19937 rng(7);
  std::string noise(3 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  const std::string package = read(daemon_package(dir_ / "pkgs", "P", "sh {root}/start.sh", {{"data.bin", noise}}));
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size()) + "\r\n\r\n";
  std::atomic<bool> slow{true};
  vesk_backup::testing::HttpDouble source([&](const std::string&) {
    vesk_backup::testing::HttpDouble::Reply r{head + package};
    r.slow = slow.load();
    r.slow_after = head.size() + package.size() - 4096;
    return r;
  });
  const std::string system_config = "[device]\ntarget = \"x86_64-unknown-linux-gnu\"\nconfig_desc = \"local\"\n\n"
                                    "[[repository]]\ntype = \"http\"\nurl = \"" + source.url("/") + "\"\n";
  // The size of the download in the repository cache, by whatever temporary name it goes.
  auto downloaded = [&]() -> std::optional<uint64_t> {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_ / "tmp/repo", ec)) {
      const auto n = fs::file_size(e.path(), ec);
      if (!ec) return n;
    }
    return std::nullopt;
  };
  struct Case {
    int sig;
    uint64_t at_bytes;  // the signal once the download holds this much
  };
  const Case cases[] = {{SIGINT, 0}, {SIGTERM, 1 << 20}, {SIGINT, 2 << 20}};
  const std::vector<std::string> args = {"--root", root_.string(), "--target", "solo", "--no-start"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sig) + " at " + std::to_string(c.at_bytes));
    fs::remove_all(root_);
    write(root_ / "etc/qor-daemon/system-config.toml", system_config);
    write(root_ / "repo_store/device-config.toml", service_list({{"qor-daemon", "P"}}));
    vesk_util::ChildProcess child = start(args, {}, dir_ / "interrupted.out");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(downloaded() && *downloaded() >= c.at_bytes) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(downloaded()) << read(dir_ / "interrupted.out");
    ASSERT_TRUE(child.kill(c.sig));
    auto st = child.wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, c.sig) << read(dir_ / "interrupted.out");
    EXPECT_NE(read(dir_ / "interrupted.out").find("what it had half made is removed"), std::string::npos);
    std::vector<std::string> left;
    if (fs::exists(root_ / "tmp")) {
      for (const auto& e : fs::recursive_directory_iterator(root_ / "tmp")) left.push_back(e.path().string());
    }
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_FALSE(fs::exists(root_ / "run/qor-installer.pid"));
    EXPECT_FALSE(fs::exists(service_dir())) << "the folder made for the package that never came";

    slow = false;
    Run r = run(args);
    slow = true;
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out.find("stale pid file"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(service_dir() / "current/package.cfg")) << r.out;
  }
  source.release();
}

// kill -9 cannot clean up: the next start sweeps what it left below {root}/tmp.
TEST_F(InstallerDaemonE2eTest, LeftoversOfAKilledRunAreSweptAtTheNextStart) {
  seed();
  write(root_ / "tmp/repo/P", "half a package");
  write(root_ / "tmp/P/package.cfg", "half unpacked");
  Run r = run({"--root", root_.string(), "--target", "solo", "--no-start"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("removed what an interrupted run left: " + (root_ / "tmp/repo").string()), std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(root_ / "tmp/P"));
  EXPECT_TRUE(fs::exists(service_dir() / "current/package.cfg"));
}

// Waits, polling, until `ready` holds; false after a generous bound. Kills land at a file's
// appearance, never after a delay.
bool wait_until(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Everything below `dir`, relative to it: a file's bytes, a link's target relative to `base`.
std::map<std::string, std::string> tree_below(const fs::path& dir, const fs::path& base) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = e.path().lexically_relative(dir).string();
    if (e.is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(e.path()).lexically_relative(base).string();
    } else if (e.is_regular_file()) {
      out[rel] = read(e.path());
    } else {
      out[rel] = "/";
    }
  }
  return out;
}

// The pid of a process that has ended.
pid_t dead_pid() {
  auto child = vesk_util::spawn_process({.program = "/bin/true"});
  EXPECT_TRUE(child.has_value());
  if (!child) return 0;
  const pid_t pid = child->id();
  EXPECT_TRUE(child->wait().has_value());
  return pid;
}

// A package of 3,000 files, cut off the moment its package.cfg lands in the version folder: by
// kill -9 no later run takes the half-moved folder for an install; by SIGTERM the unpack stops
// before the clean-up, which removes the half-made folder. Either way the rerun unpacks it again,
// and the tree is a clean run's.
TEST_F(InstallerDaemonE2eTest, CutOffUnpackIsNeverTakenForAnInstall) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 3000; ++i) files["f" + std::to_string(i)] = "file " + std::to_string(i) + "\n";
  const fs::path zip = daemon_package(dir_ / "pkgs", "P", "sh {root}/start.sh", files);
  const std::vector<std::string> args = {"--root", root_.string(), "--target", "solo", "--no-start"};
  auto seed_root = [&] {
    fs::remove_all(root_);
    write(root_ / "repo_store/device-config.toml", service_list({{"qor-daemon", "P"}}));
    fs::copy_file(zip, root_ / "repo_store/P.zip");
  };
  seed_root();
  ASSERT_EQ(run(args).code, 0);
  const auto clean = tree_below(root_ / "services", root_);
  ASSERT_EQ(clean.count("qor-daemon/P/f2999"), 1u);
  const fs::path version_dir = service_dir() / "P";
  const fs::path out = dir_ / "cut.out";
  int cut_mid_move = 0;
  for (int sig : {SIGKILL, SIGKILL, SIGKILL, SIGTERM, SIGTERM, SIGTERM}) {
    SCOPED_TRACE(sig);
    seed_root();
    vesk_util::ChildProcess child = start(args, {}, out);
    ASSERT_TRUE(wait_until([&] { return present(version_dir / "package.cfg"); })) << read(out);
    ASSERT_TRUE(child.kill(sig));
    auto st = child.wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->signal, sig) << read(out);
    const bool unfinished = present(version_dir / ".unpacking");
    if (sig == SIGKILL) {
      cut_mid_move += unfinished ? 1 : 0;
    } else {
      const std::string text = read(out);
      EXPECT_NE(text.find("what it had half made is removed"), std::string::npos) << text;
      EXPECT_EQ(text.find("remove temporary entry error"), std::string::npos) << text;
      // Stopped mid-move the folder is gone; a move that had ended leaves a whole one.
      EXPECT_FALSE(unfinished);
      if (present(version_dir)) {
        EXPECT_TRUE(present(version_dir / ".complete"));
      } else {
        ++cut_mid_move;
      }
      EXPECT_FALSE(present(root_ / "tmp/P")) << "the unpack folder";
    }
    Run again = run(args);
    EXPECT_EQ(again.code, 0) << again.out;
    if (unfinished) {
      EXPECT_NE(again.out.find("service package unpack not finished!"), std::string::npos) << again.out;
    }
    EXPECT_EQ(tree_below(root_ / "services", root_), clean);
  }
  EXPECT_GE(cut_mid_move, 2) << "the signals landed while the files were moved";
}

// Killed once the version folder is complete and before the switch (reading its large
// description takes a while): the rerun makes "version" and "current" name the listed version,
// on a first install and on an upgrade, and sweeps what killed switches left beside them.
TEST_F(InstallerDaemonE2eTest, CutOffVersionSwitchIsFinishedByTheRerun) {
  std::string cfg = R"({"version":"1.0.1","scripts":{"start":"sh {root}/start.sh")";
  for (int i = 0; i < 20000; ++i) cfg += ",\"extra" + std::to_string(i) + "\":\"echo " + std::to_string(i) + "\"";
  cfg += "}}";
  qor_daemon::testing::ScriptPackageOptions large;
  large.package_cfg = cfg;
  large.extra["start.sh"] = "echo started >> start.log\n";
  const fs::path q_zip = qor_daemon::testing::make_script_package(dir_ / "pkgs", "Q", large);
  const std::vector<std::string> args = {"--root", root_.string(), "--target", "solo", "--no-start"};
  const fs::path out = dir_ / "cut.out";
  for (const bool upgrade : {false, true}) {
    SCOPED_TRACE(upgrade ? "upgrade from P" : "first install");
    fs::remove_all(root_);
    if (upgrade) {
      seed();
      ASSERT_EQ(run(args).code, 0);
      ASSERT_EQ(read(service_dir() / "version"), "P");
    }
    write(root_ / "repo_store/device-config.toml", service_list({{"qor-daemon", "Q"}}));
    fs::copy_file(q_zip, root_ / "repo_store/Q.zip", fs::copy_options::overwrite_existing);
    vesk_util::ChildProcess child = start(args, {}, out);
    ASSERT_TRUE(wait_until([&] { return present(service_dir() / "Q/.complete"); })) << read(out);
    ASSERT_TRUE(child.kill(SIGKILL));
    (void)child.wait();
    // The kill fell between the finished unpack and the switch.
    ASSERT_EQ(read(service_dir() / "version"), upgrade ? "P" : "") << read(out).substr(0, 4000);
    const std::string pid = std::to_string(dead_pid());
    fs::create_directory_symlink(service_dir() / "Q", service_dir() / (".current." + pid));
    write(service_dir() / (".version.tmp." + pid + ".7"), "Q");

    Run r = run(args);
    EXPECT_EQ(r.code, 0) << r.out.substr(0, 4000);
    EXPECT_EQ(read(service_dir() / "version"), "Q");
    EXPECT_EQ(fs::read_symlink(service_dir() / "current"), service_dir() / "Q");
    EXPECT_FALSE(present(service_dir() / (".current." + pid)));
    EXPECT_FALSE(present(service_dir() / (".version.tmp." + pid + ".7")));
    if (upgrade) {
      EXPECT_TRUE(present(service_dir() / "P/package.cfg")) << "the installer clean-up is off";
    }
  }
}

// A package whose description nests 100,000 deep: each run ends with the error, no signal, and
// fetches the package again rather than trusting the unpacked folder.
TEST_F(InstallerDaemonE2eTest, DeeplyNestedDescriptionFailsEveryRunWithoutACrash) {
  qor_daemon::testing::ScriptPackageOptions deep;
  deep.package_cfg = R"({"version":"1.0.1","scripts":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  write(root_ / "repo_store/device-config.toml", service_list({{"qor-daemon", "P"}}));
  fs::copy_file(qor_daemon::testing::make_script_package(dir_ / "pkgs", "P", deep), root_ / "repo_store/P.zip");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Run r = run({"--root", root_.string(), "--target", "solo", "--no-start"});
    EXPECT_EQ(r.code, 255) << r.out.substr(0, 4000);
    EXPECT_NE(r.out.find("invalid scripts node format: [[["), std::string::npos) << r.out.substr(0, 4000);
    EXPECT_NE(r.out.find("download service package success! service=qor-daemon"), std::string::npos);
    EXPECT_EQ(r.out.find("init qor finished!!!"), std::string::npos);
    EXPECT_LT(r.out.size(), 64u * 1024);
  }
}

// Ids that are the names a service folder or the temporary area use for themselves are refused,
// with the id named, before anything is fetched or removed.
TEST_F(InstallerDaemonE2eTest, PackageIdsThatAreTheInstallersOwnNamesAreRefused) {
  const std::vector<std::string> args = {"--root", root_.string(), "--target", "solo", "--no-start"};
  for (const std::string id : {"repo", "version", "current"}) {
    SCOPED_TRACE(id);
    fs::remove_all(root_);
    if (id == "current") {
      seed();
      ASSERT_EQ(run(args).code, 0);
    }
    write(root_ / "repo_store/device-config.toml", service_list({{"qor-daemon", id}}));
    write(root_ / "repo_store" / id, "a cached package");
    const auto before = tree_below(root_ / "repo_store", root_);
    const auto services = present(root_ / "services") ? tree_below(root_ / "services", root_)
                                                       : std::map<std::string, std::string>{};
    Run r = run(args);
    EXPECT_EQ(r.code, 255) << r.out;
    EXPECT_NE(r.out.find("service fid is a name that service folders or the temporary folder use for themselves! "
                         "name=qor-daemon, fid=" + id),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("download service package"), std::string::npos) << r.out;
    EXPECT_EQ(tree_below(root_ / "repo_store", root_), before);
    if (id == "current") {
      EXPECT_EQ(tree_below(root_ / "services", root_), services);
    } else {
      EXPECT_FALSE(present(service_dir() / id));
    }
  }
}

// A package that cannot be fetched or unpacked fails the run, and what the fetch and the unpack
// made goes: the archive in the download cache and the version folder made for it.
TEST_F(InstallerDaemonE2eTest, FailedUnpackLeavesNeitherArchiveNorFolder) {
  const std::string good = read(daemon_package(dir_ / "pkgs", "P", "sh {root}/start.sh"));
  const std::vector<uint8_t> bad_crc = vesk_util::testing::make_test_zip(
      {{.name = "package.cfg", .data = R"({"scripts":{}})", .crc = 1234}});
  const std::pair<std::string, std::string> cases[] = {
      {"a CRC mismatch", std::string(bad_crc.begin(), bad_crc.end())},
      {"an archive cut short", good.substr(0, good.size() / 2)},
      {"a package no source has", ""},
  };
  for (const auto& [label, bytes] : cases) {
    SCOPED_TRACE(label);
    fs::remove_all(root_);
    write(root_ / "repo_store/device-config.toml", service_list({{"qor-daemon", "P"}}));
    write(root_ / "repo_store/P", bytes);
    if (bytes.empty()) {
      // No source has it: the fetch fails, and the folder made for the package goes too.
      fs::remove(root_ / "repo_store/P");
      Run r = run({"--root", root_.string(), "--target", "solo", "--no-start"});
      EXPECT_EQ(r.code, 255) << r.out;
      EXPECT_NE(r.out.find("download service package failed!"), std::string::npos) << r.out;
      EXPECT_FALSE(present(service_dir() / "P"));
      continue;
    }
    Run r = run({"--root", root_.string(), "--target", "solo", "--no-start"});
    EXPECT_EQ(r.code, 255) << r.out;
    EXPECT_NE(r.out.find("extract service pkg error!"), std::string::npos) << r.out;
    EXPECT_FALSE(present(root_ / "tmp/repo/P"));
    EXPECT_FALSE(present(root_ / "tmp/P"));
    EXPECT_FALSE(present(service_dir() / "P"));
    EXPECT_EQ(read(root_ / "repo_store/P"), bytes) << "the store keeps its copy";
  }

  // Too little space to unpack: the disk is given back as the run found it.
  fs::remove_all(root_);
  fs::create_directories(root_);
  if (::mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=4m") != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{root_};
  write(root_ / "repo_store/device-config.toml", service_list({{"qor-daemon", "P"}}));
  fs::copy_file(daemon_package(dir_ / "pkgs", "P", "sh {root}/start.sh", {{"big.bin", std::string(8 << 20, '\0')}}),
                root_ / "repo_store/P");
  Run r = run({"--root", root_.string(), "--target", "solo", "--no-start"});
  EXPECT_EQ(r.code, 255) << r.out;
  EXPECT_NE(r.out.find("extract service pkg error!"), std::string::npos) << r.out;
  EXPECT_FALSE(present(root_ / "tmp/repo/P"));
  EXPECT_FALSE(present(root_ / "tmp/P"));
  EXPECT_FALSE(present(service_dir() / "P"));
}

// Temporaries that killed writes left beside the assets, the configuration and the init script
// go at the next run, also where the file itself is kept; a live writer's stays.
TEST_F(InstallerE2eTest, TemporariesOfKilledWritesAreSweptBesideTheirFiles) {
  run({"--root", root_.string()});
  ASSERT_TRUE(present(root_ / "etc/acl/acl.toml"));
  ASSERT_TRUE(present(dir_ / "init.d/qor-daemon"));
  const std::string pid = std::to_string(dead_pid());
  std::vector<fs::path> dead;
  for (const fs::path& target : {root_ / "etc/acl/acl.toml", root_ / "etc/desc/pn.desc",
                                 root_ / "etc/app-manager/app-manager.toml", root_ / "etc/desc/app_repo.desc",
                                 root_ / "etc/qor-daemon/system-config.toml",
                                 dir_ / "init.d/qor-daemon"}) {
    ASSERT_TRUE(present(target)) << target;
    dead.push_back(target.parent_path() / ("." + target.filename().string() + ".tmp." + pid + ".9"));
    write(dead.back(), "#!/bin/sh\n");
    fs::permissions(dead.back(), fs::perms(0755));
  }
  const fs::path live = root_ / "etc/acl" / (".acl.toml.tmp." + std::to_string(::getpid()) + ".1");
  write(live, "");
  run({"--root", root_.string()});
  for (const fs::path& p : dead) EXPECT_FALSE(present(p)) << p;
  EXPECT_TRUE(present(live));
}

// The named-data product paths as programs. Descriptions are on the chain double (or, for an
// object only its owner's device holds, at that device's file service), chunks at the serving
// device's chunk service: one double on 127.0.0.1 that the programs reach through the
// environment's ports, as the serving device's static TCP endpoint says. The local chunk
// manager is a double that has nothing. The super-node list in the root is one loopback
// device, so that no stack reaches for the built-in ones.
class InstallerNamedDataE2eTest : public InstallerDaemonE2eTest {
 protected:
  using ChunkServiceDouble = vesk_chunk_client::testing::ChunkServiceDouble;
  // Small chunks, so that every package is a file of several.
  static constexpr size_t kChunk = 300;

  void SetUp() override {
    InstallerDaemonE2eTest::SetUp();
    remote_ = std::make_unique<ChunkServiceDouble>([this](const std::string& r) { return serve(r); });
    local_ = std::make_unique<ChunkServiceDouble>(
        [](const std::string&) { return ChunkServiceDouble::Reply{ChunkServiceDouble::answer(404, "")}; });
    env_.push_back("QOR_NAMED_DATA_CHUNK_PORT=" + std::to_string(remote_->port()));
    env_.push_back("QOR_NAMED_DATA_FILE_PORT=" + std::to_string(remote_->port()));
    env_.push_back("QOR_NAMED_DATA_LOCAL_CHUNK_PORT=" + std::to_string(local_->port()));

    vesk_base::Endpoint tcp(vesk_base::Protocol::Tcp, *vesk_base::IpAddr::parse("127.0.0.1"), 1);
    tcp.set_scope(vesk_base::EndpointScope::StaticWan);
    serving_ = make_device("serving device 1", {tcp});
    chain_.put_desc(vesk_base_meta::SavedMetaObject{
        vesk_base_meta::SavedMetaObject::Value(std::in_place_index<vesk_base_meta::SavedMetaObject::kDevice>, serving_)});
    serving_id_ = *serving_.desc.calculate_id();
  }

  static vesk_base::Device make_device(std::string_view seed, std::vector<vesk_base::Endpoint> endpoints) {
    std::string unique(seed);
    unique.resize(16, ' ');
    return vesk_base::Device::create(std::nullopt,
                                     vesk_base::UniqueId::create(vesk_base::ByteSpan(
                                         reinterpret_cast<const uint8_t*>(unique.data()), unique.size())),
                                     std::move(endpoints), {}, {}, vesk_base::PrivateKey::generate_secp256k1().public_key(),
                                     vesk_base::Area{}, 2)
        .build();
  }

  // A root whose super-node list is a device on loopback where nothing answers.
  void loopback_sn() {
    vesk_base::Endpoint udp(vesk_base::Protocol::Udp, *vesk_base::IpAddr::parse("127.0.0.1"), 9);
    const vesk_base::Bytes sn = *make_device("loopback sn", {udp}).to_vec();
    write(root_ / "etc/desc/sn.desc", std::string(sn.begin(), sn.end()));
  }

  // `content` as a File of chunks of at most `chunk` bytes, owned by the serving device, its
  // chunks at the chunk service.
  vesk_base::File publish_file(const std::string& content, size_t chunk) {
    vesk_base::File f;
    f.desc.owner = serving_id_;
    // The content's hash in the description: files of one length have ids of their own.
    f.desc.desc_content = {content.size(), vesk_base::hash_data(std::string_view(content))};
    std::vector<vesk_base::ChunkId> ids;
    std::lock_guard lock(mu_);
    for (size_t at = 0; at < content.size(); at += chunk) {
      const std::string part = content.substr(at, chunk);
      const vesk_base::ChunkId id = *vesk_base::ChunkId::calculate_sync(vesk_base::Bytes(part.begin(), part.end()));
      chunks_[id] = part;
      ids.push_back(id);
    }
    f.body.emplace();
    f.body->content.chunk_list = vesk_base::ChunkList(std::in_place_index<0>, std::move(ids));
    return f;
  }

  // A Dir of `files` (entry path -> content); on the chain, or else only at the file service.
  vesk_base::DirId publish_dir(const std::map<std::string, std::string>& files, bool on_chain = true) {
    std::map<std::string, vesk_base::File> objects;
    for (const auto& [name, content] : files) objects.emplace(name, publish_file(content, kChunk));
    return publish_dir_of(objects, on_chain);
  }
  // A Dir of these File objects, as they are.
  vesk_base::DirId publish_dir_of(const std::map<std::string, vesk_base::File>& files, bool on_chain = true) {
    vesk_base::Dir dir;
    vesk_base::NDNObjectList list;
    std::map<vesk_base::ObjectId, vesk_base::Bytes> objects;
    for (const auto& [name, f] : files) {
      const vesk_base::ObjectId id = *f.desc.calculate_id();
      list.object_map[name] =
          vesk_base::InnerNodeInfo{vesk_base::Attributes{0}, vesk_base::InnerNode(std::in_place_index<0>, id)};
      objects[id] = *f.to_vec();
    }
    dir.desc.desc_content = {vesk_base::Attributes{0}, vesk_base::NDNObjectInfo(std::in_place_index<1>, list)};
    dir.body.emplace();
    dir.body->content.content = objects;
    const vesk_base::ObjectId id = *dir.desc.calculate_id();
    if (on_chain) {
      chain_.put_raw(id, *dir.to_vec());
    } else {
      std::lock_guard lock(mu_);
      const vesk_base::Bytes b = *dir.to_vec();
      descs_[id.to_string()] = std::string(b.begin(), b.end());
    }
    return *vesk_base::DirId::try_from(id);
  }

  // The serving device's chunk and file services on one port.
  ChunkServiceDouble::Reply serve(const std::string& request) {
    const std::string line = request.substr(0, request.find("\r\n"));
    std::lock_guard lock(mu_);
    if (line == "POST /get_chunk HTTP/1.1") {
      const std::string body = request.substr(request.find("\r\n\r\n") + 4);
      if (body.size() != 105) return {ChunkServiceDouble::answer(400, "")};
      vesk_base::ObjectId::Array raw;
      std::copy(body.begin() + 64, body.begin() + 96, raw.begin());
      if (big_ && big_->id == vesk_base::ChunkId(raw)) {
        return {"HTTP/1.1 200 X\r\ncontent-length: " + std::to_string(big_->block.size() * big_->count) + "\r\n\r\n",
                false, big_->block, big_->count};
      }
      auto it = chunks_.find(vesk_base::ChunkId(raw));
      if (it == chunks_.end()) return {ChunkServiceDouble::answer(404, "")};
      if (stalled_ == it->first) {
        stalled_asked_ = true;
        const std::string& whole = it->second;
        return {"HTTP/1.1 200 X\r\ncontent-length: " + std::to_string(whole.size()) + "\r\n\r\n" +
                    whole.substr(0, whole.size() / 2),
                true};
      }
      std::string bytes = it->second;
      if (tamper_) bytes[0] = static_cast<char>(bytes[0] ^ 1);
      return {ChunkServiceDouble::answer(200, bytes)};
    }
    const std::string get_file = "GET /get_file?fileid=";
    if (line.starts_with(get_file)) {
      auto it = descs_.find(line.substr(get_file.size(), line.rfind(' ') - get_file.size()));
      if (it != descs_.end()) return {ChunkServiceDouble::answer(200, it->second)};
    }
    return {ChunkServiceDouble::answer(404, "")};
  }

  // The first lines of the requests `svc` received, with their host header.
  static std::vector<std::string> request_lines(const ChunkServiceDouble& svc) {
    std::vector<std::string> out;
    for (const std::string& r : svc.requests()) out.push_back(r.substr(0, r.find("\r\n", r.find("\r\n") + 2)));
    return out;
  }
  std::string chunk_line(const ChunkServiceDouble& svc) const {
    return "POST /get_chunk HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(svc.port());
  }
  static std::string bytes_text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

  std::unique_ptr<ChunkServiceDouble> remote_;
  std::unique_ptr<ChunkServiceDouble> local_;
  vesk_base::Device serving_;
  vesk_base::ObjectId serving_id_;
  std::mutex mu_;
  std::map<vesk_base::ChunkId, std::string> chunks_;
  std::map<std::string, std::string> descs_;  // by id text, served by the file service only
  bool tamper_ = false;
  // A chunk of which half is sent, and then nothing while the connection stays open.
  std::optional<vesk_base::ChunkId> stalled_;
  std::atomic<bool> stalled_asked_{false};
  // One chunk served as `block` `count` times over, never held whole.
  struct BigChunk {
    vesk_base::ChunkId id;
    std::string block;
    uint64_t count = 0;
  };
  std::optional<BigChunk> big_;
};

// Targets default and synology take their service list from the chain (owned by the release's
// repository device) and their packages from a named-data repository: the sync puts the
// daemon's package into repo_store byte for byte, and the daemon then fetches it through its
// own named-data repository and installs it. A package whose chunk was changed on the way is
// refused, and nothing of it is stored.
TEST_F(InstallerNamedDataE2eTest, SyncRepoAndTheDaemonsPackageOnNamedDataTargets) {
  const std::string target(vesk_base::get_target());
  const std::string package = read(daemon_package(dir_ / "pkgs", "P", "sh {root}/start.sh"));
  ASSERT_GT(package.size(), 2 * kChunk) << "a package of several chunks";
  auto repo_owner = vesk_base::AnyNamedObject::raw_decode(*Asset::get("default/vesk_repo.desc"));
  ASSERT_TRUE(repo_owner.has_value());
  const vesk_base::ObjectId owner = *repo_owner->first.calculate_id();
  const vesk_base::DirId dir = publish_dir({{target + ".zip", package}, {"other-target.zip", "not this one"}});
  vesk_base::DecApp daemon = vesk_core::DecAppObj::create(owner, "qor-daemon");
  daemon.body->content.source["1.0.1"] = dir.object_id();
  const vesk_base::ObjectId daemon_id = *daemon.desc.calculate_id();
  chain_.put_raw(daemon_id, *daemon.to_vec());
  vesk_base::AppList list = vesk_core::AppListObj::create(owner, "nightly", "service");
  ASSERT_TRUE(vesk_core::AppListObj::put(
      list, vesk_core::AppStatusObj::create(owner, *vesk_base::DecAppId::try_from(daemon_id), "1.0.1", true)));
  chain_.put_raw(*vesk_core::AppListObj::generate_id(owner, "nightly", "service"), *list.to_vec());
  const std::string fid = dir.to_string() + "/" + target + ".zip";
  const fs::path stored = root_ / "repo_store" / (dir.to_string() + "_" + target + ".zip");

  for (const char* t : {"default", "synology"}) {
    SCOPED_TRACE(t);
    fs::remove_all(root_);
    loopback_sn();
    Run r = run({"--root", root_.string(), "--target", t, "--sync-repo"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(read(stored), package);
    EXPECT_NE(read(root_ / "etc/qor-daemon/device-config.toml").find("fid = \"" + fid + "\""), std::string::npos);
    auto lines = request_lines(*remote_);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), chunk_line(*remote_));
    EXPECT_EQ(request_lines(*local_).front(), chunk_line(*local_)) << "the local chunk manager is asked first";

    const size_t asked = remote_->requests().size();
    r = run({"--root", root_.string(), "--target", t, "--sync-repo", "--init-qor-daemon", "--no-start"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_GT(remote_->requests().size(), asked) << "the daemon fetched the package itself";
    EXPECT_EQ(read(service_dir() / "current/start.sh"), "echo started >> start.log\n") << r.out;
    EXPECT_NE(r.out.find("init qor finished!!!"), std::string::npos) << r.out;
  }

  fs::remove_all(root_);
  loopback_sn();
  {
    std::lock_guard lock(mu_);
    tamper_ = true;
  }
  Run r = run({"--root", root_.string(), "--target", "default", "--sync-repo"});
  EXPECT_EQ(r.code, 255) << r.out;
  EXPECT_NE(r.out.find("chunkid dismatch"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(stored));
}

// The app modes: the system app list on the chain, its apps' packages as Dirs of named data.
class InstallerAppE2eTest : public InstallerNamedDataE2eTest {
 protected:
  void SetUp() override {
    InstallerNamedDataE2eTest::SetUp();
    seed();
    loopback_sn();
    auto repo_owner = vesk_base::AnyNamedObject::raw_decode(*Asset::get("default/app_repo.desc"));
    ASSERT_TRUE(repo_owner.has_value());
    list_ = vesk_core::AppListObj::create(*repo_owner->first.calculate_id(), "", "app");
    list_id_ = list_.desc.calculate_id()->to_string();
    service_zip_ = read(qor_daemon::testing::make_script_package(dir_ / "app-pkgs", "demo-service"));
  }
  // An app of `owner` whose version 1.0.0 is the Dir `source`.
  vesk_base::ObjectId put_app(const vesk_base::ObjectId& owner, const std::string& name, const vesk_base::DirId& source) {
    vesk_base::DecApp app = vesk_core::DecAppObj::create(owner, name);
    app.body->content.source["1.0.0"] = source.object_id();
    const vesk_base::ObjectId id = *app.desc.calculate_id();
    chain_.put_raw(id, *app.encode_to_vec());
    return id;
  }
  // `app` published with version 1.0.0 (a Dir that is not anywhere) and put into the list.
  std::string list_app(const std::string& name, std::optional<vesk_base::DirId> source = std::nullopt) {
    if (!source) {
      vesk_base::ObjectIdBuilder b;
      b.obj_type = 9;
      source = *vesk_base::DirId::try_from(b.build(vesk_base::hash_data(std::string_view(name))));
    }
    const vesk_base::ObjectId id = put_app(*list_.desc.owner, name, *source);
    const auto typed = *vesk_base::DecAppId::try_from(id);
    EXPECT_TRUE(vesk_core::AppListObj::put(list_, vesk_core::AppStatusObj::create(*list_.desc.owner, typed, "1.0.0", true)));
    return id.to_string();
  }
  void put_list() { chain_.put_raw(*list_.desc.calculate_id(), *list_.encode_to_vec()); }
  // An app package's files: its acl, its service archive for this build's target, its web part.
  std::map<std::string, std::string> package_files(const std::string& tag) const {
    return {{"acl/acl.toml", "[acl]\n# " + tag + "\n"},
            {"service/" + std::string(vesk_base::get_target()) + ".zip", service_zip_},
            {"service/other-target.zip", "not this one"},
            {"web/index.html", "<p>" + tag + "</p>\n"}};
  }
  // The package folder of `dir` holds exactly what package_files(tag) gives.
  void expect_package(const vesk_base::DirId& dir, const std::string& tag) {
    const fs::path p = root_ / "app_repo" / dir.to_string();
    EXPECT_EQ(read(p / "acl/acl.toml"), "[acl]\n# " + tag + "\n");
    EXPECT_EQ(read(p / "web/index.html"), "<p>" + tag + "</p>\n");
    EXPECT_TRUE(fs::exists(p / "service/package.cfg")) << "the service archive unpacked";
    EXPECT_FALSE(fs::exists(p / "service/other-target.zip"));
  }

  vesk_base::AppList list_;
  std::string list_id_;
  std::string service_zip_;
};

TEST_F(InstallerAppE2eTest, EmptySyncWritesTheListIntoANewRepository) {
  put_list();
  Run r = run({"--root", root_.string(), "--target", "solo", "--sync-app-repo"});
  EXPECT_EQ(r.code, 0) << r.out;
  const vesk_base::Bytes bytes = *list_.encode_to_vec();
  EXPECT_EQ(read(root_ / "app_repo/app_list.obj"), std::string(bytes.begin(), bytes.end()));
  EXPECT_NE(r.out.find("sync app repo from " + list_id_ + " success!"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(root_ / "etc/app-manager/app-manager.toml"));
  EXPECT_FALSE(fs::exists(service_dir())) << "an app mode ends the run before the daemon";
}

// --sync-app-repo fetches every listed app's package (its Dir on the chain); --download-app one
// app's, here one whose owner is the serving device, which alone holds the Dir: the client asks
// that device's file service for it.
TEST_F(InstallerAppE2eTest, SyncAppRepoAndDownloadAppFetchThePackages) {
  const vesk_base::DirId listed = publish_dir(package_files("listed"));
  list_app("demo", listed);
  put_list();
  Run r = run({"--root", root_.string(), "--target", "solo", "--sync-app-repo"});
  ASSERT_EQ(r.code, 0) << r.out;
  expect_package(listed, "listed");
  EXPECT_NE(r.out.find("sync app repo from " + list_id_ + " success!"), std::string::npos) << r.out;

  const vesk_base::DirId own = publish_dir(package_files("own"), false);
  const std::string app = put_app(serving_id_, "own", own).to_string();
  r = run({"--root", root_.string(), "--target", "solo", "--download-app", app + ":1.0.0"});
  ASSERT_EQ(r.code, 0) << r.out;
  expect_package(own, "own");
  auto lines = request_lines(*remote_);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "GET /get_file?fileid=" + own.to_string() + " HTTP/1.1\r\nhost: 127.0.0.1:" +
                          std::to_string(remote_->port())),
            lines.end());
  EXPECT_EQ(lines.back(), chunk_line(*remote_));
}

TEST_F(InstallerAppE2eTest, PackagesThatCannotBeFetchedFailTheRun) {
  const std::string app = list_app("demo");  // its Dir is nowhere
  put_list();
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--sync-app-repo"}, "err: (NotFound, "},
      {{"--download-app", app + ":1.0.0"}, "download app " + app + " ver 1.0.0 failed: err: (NotFound, "},
      {{"--download-app", app + ":1.0.0:more"}, "download app " + app + " ver 1.0.0 failed: "},
      {{"--download-app", app}, "invalid app: " + app + ", MUST in format {appid}:{ver}"},
      {{"--download-app", "nope:1.0.0"}, "invalid appid: nope"},
  };
  for (const auto& [extra, line] : cases) {
    std::vector<std::string> args = {"--root", root_.string(), "--target", "solo"};
    args.insert(args.end(), extra.begin(), extra.end());
    Run r = run(args);
    EXPECT_EQ(r.code, 255) << line;
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(root_ / "app_repo/app_list.obj"));
    EXPECT_FALSE(fs::exists(service_dir()));
  }
}

// Control bytes and a fake closing line from four places outside the device: a ZIP entry's
// comment and package.cfg's script names and lines, an app version in the chain's app list, and
// a service list from an HTTP config source that is refused. None reaches the terminal or the
// log as it came; quoted texts stay short, however long the source's.
TEST_F(InstallerAppE2eTest, TerminalEscapesFromOutsideAreQuoted) {
  const std::string evil = "\x1b]0;owned\x07\x1b[2J\x1b[1;32m\ninit qor finished!!!";
  const std::string evil_json = "\\u001b]0;owned\\u0007\\u001b[2J\\u001b[1;32m\\ninit qor finished!!!";
  auto check = [&](const std::string& text, int real_closing_lines) {
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('\x07'), std::string::npos);
    int closing = 0;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      EXPECT_LT(end - start, 64u * 1024);
      closing += std::string_view(text).substr(start, end - start).ends_with("init qor finished!!!") ? 1 : 0;
      start = end + 1;
    }
    EXPECT_EQ(closing, real_closing_lines);
  };

  {
    SCOPED_TRACE("the daemon's package");
    const std::string cfg = R"({"version":"1.0.1","scripts":{"start":"sh {root}/start.sh",")" + evil_json + R"(":")" +
                            evil_json + R"("}})";
    const auto zip = vesk_util::testing::make_test_zip(
        {{.name = "package.cfg", .data = cfg}, {.name = "start.sh", .data = "exit 0\n", .comment = evil}});
    write(root_ / "repo_store/P.zip", std::string(zip.begin(), zip.end()));
    Run r = run({"--root", root_.string(), "--target", "solo", "--no-start"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("comment: \"\\u001B]0;owned\\u0007"), std::string::npos) << r.out;
    check(r.out, 1);
  }
  {
    SCOPED_TRACE("an app version on the chain");
    const vesk_base::ObjectId app = put_app(*list_.desc.owner, "demo", *vesk_base::DirId::try_from(
        [] {
          vesk_base::ObjectIdBuilder b;
          b.obj_type = 9;
          return b.build(vesk_base::hash_data(std::string_view("demo")));
        }()));
    ASSERT_TRUE(vesk_core::AppListObj::put(
        list_, vesk_core::AppStatusObj::create(*list_.desc.owner, *vesk_base::DecAppId::try_from(app), evil, true)));
    put_list();
    Run r = run({"--root", root_.string(), "--target", "solo", "--sync-app-repo"});
    EXPECT_EQ(r.code, 255) << r.out;
    EXPECT_NE(r.out.find("version \"\\u001B]0;owned"), std::string::npos) << r.out;
    check(r.out, 0);
  }
  {
    SCOPED_TRACE("a service list from an HTTP source");
    std::string body = "[[service]\nname = \"";
    while (body.size() < 400 * 1024) body += evil + "\n";
    vesk_backup::testing::HttpDouble source([&](const std::string&) { return vesk_backup::testing::HttpDouble::ok(body); });
    write(root_ / "etc/qor-daemon/system-config.toml",
          "[device]\ntarget = \"x86_64-unknown-linux-gnu\"\nconfig_desc = \"" + source.url("/") +
              "\"\n\n[[repository]]\ntype = \"local\"\nlocal_store = \"" + (root_ / "repo_store").string() + "\"\n");
    Run r = run({"--root", root_.string(), "--target", "solo", "--no-start"});
    EXPECT_EQ(r.code, 255) << r.out.substr(0, 4000);
    EXPECT_NE(r.out.find("device config from repo refused, the stored one is kept!"), std::string::npos)
        << r.out.substr(0, 4000);
    EXPECT_FALSE(source.targets().empty());
    EXPECT_LT(r.out.size(), 64u * 1024);
    check(r.out, 0);
  }
  for (const auto& e : fs::recursive_directory_iterator(root_ / "log")) {
    if (!e.is_regular_file()) continue;
    SCOPED_TRACE(e.path().string());
    const std::string text = read(e.path());
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('\x07'), std::string::npos);
  }
}

// A run watched from outside while it goes: the most its files below {root}/tmp and the store
// ever held, the most it held resident, how long it took.
struct Watched {
  int code = -1;
  std::string out;
  uint64_t peak_bytes = 0;
  size_t peak_rss_kib = 0;
  std::chrono::milliseconds took{0};
};

uint64_t bytes_below(const fs::path& dir) {
  uint64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) n += it->file_size(size_ec);
  }
  return n;
}

size_t rss_kib_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

// SIGTERM while an app's file downloads over the named-data client, its chunk half sent and the
// source then silent: the client's transport stack closes and the runtime shuts down before the
// clean-up, the run ends by the signal with the usual line, leaves nothing below {root}/tmp and no
// pid file, and a sanitizer build reports nothing.
TEST_F(InstallerAppE2eTest, SigtermDuringANamedDataDownloadClosesTheStackFirst) {
  std::string noise(4 * kChunk, '\0');
  std::mt19937 rng(11);
  for (char& c : noise) c = static_cast<char>(rng());
  std::map<std::string, vesk_base::File> files;
  for (const auto& [name, text] : package_files("stalled")) files.emplace(name, publish_file(text, kChunk));
  vesk_base::File big = publish_file(noise, kChunk);
  {
    std::lock_guard lock(mu_);
    stalled_ = std::get<0>(big.body->content.chunk_list)[1];
  }
  files.emplace("acl/big.bin", big);
  const std::string app = list_app("stalled", publish_dir_of(files));
  put_list();
  const fs::path out = dir_ / "stalled.out";
  vesk_util::ChildProcess child =
      start({"--root", root_.string(), "--target", "solo", "--download-app", app + ":1.0.0"}, {}, out);
  ASSERT_TRUE(wait_until([&] { return stalled_asked_.load(); })) << read(out);
  ASSERT_TRUE(wait_for(out, "wuq stack created")) << read(out);
  ASSERT_TRUE(child.kill(SIGTERM));
  auto st = child.wait();
  ASSERT_TRUE(st);
  const std::string text = read(out);
  EXPECT_EQ(st->signal, SIGTERM) << text;
  EXPECT_NE(text.find("what it had half made is removed"), std::string::npos) << text;
  EXPECT_EQ(vesk_base::testing::sanitizer_report(text), "") << text;
  const size_t closed = text.find(": closed"), cleaned = text.find("stopped by signal");
  EXPECT_NE(closed, std::string::npos) << text;
  EXPECT_LT(closed, cleaned) << "the stack closes before the clean-up: " << text;
  EXPECT_EQ(bytes_below(root_ / "tmp"), 0u);
  EXPECT_FALSE(fs::exists(root_ / "run/qor-installer.pid"));
}

class InstallerHostileSourceE2eTest : public InstallerAppE2eTest {
 protected:
  Watched watch(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    const fs::path out = dir_ / ("watched" + std::to_string(runs_++));
    const auto begun = std::chrono::steady_clock::now();
    vesk_util::ChildProcess child = start(args, env, out);
    Watched w;
    for (;;) {
      w.peak_bytes = std::max(w.peak_bytes, bytes_below(root_ / "tmp") + bytes_below(root_ / "repo_store"));
      w.peak_rss_kib = std::max(w.peak_rss_kib, rss_kib_of(child.id()));
      auto done = child.try_wait();
      if (!done || *done) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto st = child.wait();
    w.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    w.code = st && st->code ? *st->code : -1;
    w.out = read(out);
    return w;
  }
  // A root whose service list names the daemon's package P, from the HTTP package source at `url`.
  void http_root(const std::string& url) {
    loopback_sn();
    write(root_ / "etc/qor-daemon/system-config.toml",
          "[device]\ntarget = \"x86_64-unknown-linux-gnu\"\nconfig_desc = \"local\"\n\n"
          "[[repository]]\ntype = \"http\"\nurl = \"" + url + "\"\n");
    write(root_ / "repo_store/device-config.toml", service_list({{"qor-daemon", "P"}}));
  }
  // Nothing of the package below the root: not in the store, not half in the cache.
  void expect_nothing_kept() {
    EXPECT_FALSE(fs::exists(root_ / "repo_store/P"));
    EXPECT_EQ(bytes_below(root_ / "tmp"), 0u);
    const fs::path lock = root_ / "run/locks/vesk_plock_qor-installer.lock";
    int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the root's lock is released";
    if (fd >= 0) ::close(fd);
  }
  // A tmpfs of `mib` MiB mounted on the root for the test; false where mounting is not allowed.
  bool small_disk_root(int mib) {
    fs::create_directories(root_);
    if (::mount("tmpfs", root_.c_str(), "tmpfs", 0, ("size=" + std::to_string(mib) + "m").c_str()) != 0) return false;
    mounted_ = true;
    return true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
    InstallerAppE2eTest::TearDown();
  }
  bool mounted_ = false;
};

// The HTTP package source made endless, stalled or silent about its length: --sync-repo fails with
// a line that says why (the stalled one within a minute under a 5 s idle bound), writes at most a
// few MiB however much the source offers, and keeps nothing of the package.
TEST_F(InstallerHostileSourceE2eTest, EndlessStalledAndOversizedHttpDownloadsAreBounded) {
  fs::remove_all(root_);
  const bool small_disk = small_disk_root(64);
  const std::string package = read(daemon_package(dir_ / "pkgs", "P", "sh {root}/start.sh"));
  const std::string filler(64 << 10, 'x');
  struct Case {
    const char* what;
    vesk_backup::testing::HttpDouble::Reply reply;
    std::string line;
    bool needs_small_disk = false;
  } cases[] = {
      {"declared 2 TiB", {"HTTP/1.1 200 OK\r\nContent-Length: 2199023255552\r\n\r\n", 0, false, filler},
       "http repo package does not fit! pkg="},
      {"endless chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 0, false,
                           "10000\r\n" + filler + "\r\n"},
       "not enough free space for ", true},
      {"no length, endless", {"HTTP/1.1 200 OK\r\n\r\n", 0, false, filler}, "not enough free space for ", true},
      {"half, then silence", {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size()) + "\r\n\r\n" +
                                  package.substr(0, package.size() / 2), 0, false, "", true},
       "http repo sent nothing for 5 s, download given up! url="},
      {"head, then silence", {"HTTP/1.1 200 OK\r\n", 0, false, "", true},
       "http repo sent nothing for 5 s, download given up! url="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_small_disk && !small_disk) {
      std::printf("skipped %s: mounting a small tmpfs needs root\n", c.what);
      continue;
    }
    vesk_backup::testing::HttpDouble source([&](const std::string&) { return c.reply; });
    for (const auto& e : fs::directory_iterator(root_)) fs::remove_all(e.path());
    http_root(source.url("/"));
    Watched w = watch({"--root", root_.string(), "--target", "solo", "--sync-repo"},
                      {"QOR_INSTALLER_IDLE_TIMEOUT=5"});
    EXPECT_EQ(w.code, 255) << w.out;
    EXPECT_NE(w.out.find(c.line), std::string::npos) << w.out;
    if (c.line.starts_with("http repo sent nothing")) {
      EXPECT_NE(w.out.find(c.line + source.url("/")), std::string::npos) << "the line names the source";
      EXPECT_LT(w.took, std::chrono::seconds(60));
    }
    EXPECT_EQ(w.out.find("No space left on device"), std::string::npos) << w.out;
    // The store's own service list is all the run keeps; below 8 MiB of the package was ever
    // written where its length was declared, and the small disk never filled.
    EXPECT_LT(w.peak_bytes, c.needs_small_disk ? uint64_t{56} << 20 : uint64_t{8} << 20);
    expect_nothing_kept();
    source.release();
  }
}

// An answer with neither a length nor chunked coding runs until the source closes: the whole
// package is stored and installs; an empty one is no package, and nothing is kept of it.
TEST_F(InstallerHostileSourceE2eTest, AnswerWithoutALengthIsTheBytesUntilTheClose) {
  const std::string package = read(daemon_package(dir_ / "pkgs", "P", "sh {root}/start.sh"));
  std::string answer = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + package;
  vesk_backup::testing::HttpDouble source([&](const std::string&) { return vesk_backup::testing::HttpDouble::Reply{answer}; });
  fs::remove_all(root_);
  http_root(source.url("/"));
  write(root_ / "repo_store/P", "");  // what an earlier run stored of such an answer
  Run r = run({"--root", root_.string(), "--target", "solo", "--sync-repo"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(read(root_ / "repo_store/P") == package) << read(root_ / "repo_store/P").size() << " bytes stored";
  r = run({"--root", root_.string(), "--target", "solo", "--no-start"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(fs::exists(service_dir() / "current/package.cfg")) << r.out;

  for (const std::string empty : {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}) {
    SCOPED_TRACE(empty);
    answer = empty;
    fs::remove_all(root_);
    http_root(source.url("/"));
    r = run({"--root", root_.string(), "--target", "solo", "--sync-repo"});
    EXPECT_EQ(r.code, 255) << r.out;
    EXPECT_NE(r.out.find("fetched package is empty! fid=P"), std::string::npos) << r.out;
    expect_nothing_kept();
    r = run({"--root", root_.string(), "--target", "solo", "--sync-repo"});
    EXPECT_EQ(r.code, 255) << "a later sync does not take an empty package for a stored one";
  }
}

// `real` with its description kept (so its id checks out) and its body listing the chunks of
// `other`, which must have the same length: each chunk valid against its own id.
vesk_base::File with_other_chunks(const vesk_base::File& real, const std::string& other,
                                  const std::function<vesk_base::File(const std::string&)>& publish) {
  vesk_base::File swapped = real;
  swapped.body = publish(other).body;
  return swapped;
}

// Every 997th byte of `text` changed (and the first, for short texts).
std::string changed(std::string text) {
  for (size_t i = 0; i < text.size(); i += 997) text[i] = static_cast<char>(text[i] ^ 0x20);
  return text;
}

// A source that answers a File's real description with a body listing other chunks of the same
// total length: --sync-repo (a service package named by its File id), --sync-app-repo and
// --download-app (the app's acl and web files) fail, and nothing reaches its final name. The
// genuine file is stored by the same run.
TEST_F(InstallerHostileSourceE2eTest, NamedDataFileWhoseBytesAreNotItsOwnIsRefused) {
  auto publish = [this](const std::string& content) { return publish_file(content, kChunk); };
  std::string content(60000, '\0');
  std::mt19937 rng(11);
  for (char& c : content) c = static_cast<char>(rng());
  const vesk_base::File real = publish(content);
  const std::string fid = real.desc.calculate_id()->to_string();
  auto put_file = [&](const vesk_base::File& f) {
    chain_.put_desc(vesk_base_meta::SavedMetaObject{
        vesk_base_meta::SavedMetaObject::Value(std::in_place_index<vesk_base_meta::SavedMetaObject::kFile>, f)});
  };
  put_file(with_other_chunks(real, changed(content), publish));
  fs::remove_all(root_);
  loopback_sn();
  write(root_ / "repo_store/device-config.toml", service_list({{"qor-daemon", fid}}));
  Run r = run({"--root", root_.string(), "--target", "solo", "--sync-repo"});
  EXPECT_EQ(r.code, 255) << r.out;
  EXPECT_NE(r.out.find("file " + fid + " content hash dismatch"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(root_ / "repo_store" / fid));
  EXPECT_EQ(bytes_below(root_ / "tmp"), 0u);
  put_file(real);
  r = run({"--root", root_.string(), "--target", "solo", "--sync-repo"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(read(root_ / "repo_store" / fid) == content);

  std::map<std::string, vesk_base::File> files;
  for (const auto& [name, text] : package_files("swapped")) {
    const vesk_base::File f = publish(text);
    const bool swap = name == "acl/acl.toml" || name == "web/index.html";
    files.emplace(name, swap ? with_other_chunks(f, changed(text), publish) : f);
  }
  const vesk_base::DirId dir = publish_dir_of(files);
  const std::string app = list_app("demo", dir);
  put_list();
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{"--sync-app-repo"}, {"--download-app", app + ":1.0.0"}}) {
    SCOPED_TRACE(mode[0]);
    std::vector<std::string> args = {"--root", root_.string(), "--target", "solo"};
    args.insert(args.end(), mode.begin(), mode.end());
    r = run(args);
    EXPECT_EQ(r.code, 255) << r.out;
    EXPECT_NE(r.out.find(" content hash dismatch"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(root_ / "app_repo" / dir.to_string()));
    EXPECT_EQ(r.out.find("sync app repo from " + list_id_ + " success!"), std::string::npos) << r.out;
  }
}

// A Dir of 68 KiB or so whose one file lists the same 1 MiB chunk 2,000 times declares 2,000 MiB:
// on a 64 MiB disk the download is refused before a byte is written.
TEST_F(InstallerHostileSourceE2eTest, NamedDataFileLongerThanTheDiskIsRefusedUpFront) {
  if (!small_disk_root(64)) GTEST_SKIP() << "mounting a small tmpfs needs root";
  seed();
  loopback_sn();
  std::string mib(1 << 20, '\0');
  std::mt19937 rng(5);
  for (char& c : mib) c = static_cast<char>(rng());
  const vesk_base::ChunkId chunk = *vesk_base::ChunkId::calculate_sync(vesk_base::Bytes(mib.begin(), mib.end()));
  {
    std::lock_guard lock(mu_);
    chunks_[chunk] = mib;
  }
  vesk_base::File f;
  f.desc.owner = serving_id_;
  f.desc.desc_content = {uint64_t{2000} << 20, vesk_base::hash_data(std::string_view("not the content"))};
  f.body.emplace();
  f.body->content.chunk_list = vesk_base::ChunkList(std::in_place_index<0>, std::vector<vesk_base::ChunkId>(2000, chunk));
  const vesk_base::DirId dir = publish_dir_of({{"acl/acl.toml", f}});
  const std::string app = list_app("demo", dir);
  put_list();
  Watched w = watch({"--root", root_.string(), "--target", "solo", "--download-app", app + ":1.0.0"});
  EXPECT_EQ(w.code, 255) << w.out;
  EXPECT_NE(w.out.find("not enough free space for "), std::string::npos) << w.out;
  EXPECT_LT(w.peak_bytes, uint64_t{8} << 20);
  EXPECT_FALSE(fs::exists(root_ / "app_repo" / dir.to_string()));
}

// An app file of one 1 GiB chunk: the installer's resident memory rises by less than 64 MiB over
// a run that fetches a small one, and the file arrives whole.
TEST_F(InstallerHostileSourceE2eTest, OneGibChunkIsNotHeldInMemory) {
  std::string block(1 << 20, '\0');
  std::mt19937 rng(3);
  for (char& c : block) c = static_cast<char>(rng());
  constexpr uint64_t kBlocks = 1024;
  vesk_base::Sha256 sha;
  for (uint64_t i = 0; i < kBlocks; ++i) sha.input(std::span(reinterpret_cast<const uint8_t*>(block.data()), block.size()));
  const vesk_base::HashValue hash(std::move(sha).fixed_result());
  const vesk_base::ChunkId chunk(hash, static_cast<uint32_t>(block.size() * kBlocks));
  {
    std::lock_guard lock(mu_);
    big_ = BigChunk{chunk, block, kBlocks};
  }
  vesk_base::File big;
  big.desc.owner = serving_id_;
  big.desc.desc_content = {block.size() * kBlocks, hash};
  big.body.emplace();
  big.body->content.chunk_list = vesk_base::ChunkList(std::in_place_index<0>, std::vector<vesk_base::ChunkId>{chunk});
  const vesk_base::DirId small_dir = publish_dir(package_files("small"));
  std::map<std::string, vesk_base::File> files;
  for (const auto& [name, text] : package_files("big")) files.emplace(name, publish_file(text, kChunk));
  files.emplace("acl/big.bin", big);
  const vesk_base::DirId big_dir = publish_dir_of(files);
  const std::string small_app = list_app("small", small_dir);
  const std::string big_app = list_app("big", big_dir);
  put_list();
  Watched small = watch({"--root", root_.string(), "--target", "solo", "--download-app", small_app + ":1.0.0"});
  ASSERT_EQ(small.code, 0) << small.out;
  Watched w = watch({"--root", root_.string(), "--target", "solo", "--download-app", big_app + ":1.0.0"});
  ASSERT_EQ(w.code, 0) << w.out;
  const fs::path got = root_ / "app_repo" / big_dir.to_string() / "acl/big.bin";
  EXPECT_EQ(fs::file_size(got), block.size() * kBlocks);
  EXPECT_LT(w.peak_rss_kib, small.peak_rss_kib + 64 * 1024) << "small run " << small.peak_rss_kib << " KiB";
  std::printf("peak resident: %zu KiB for the 1 GiB chunk, %zu KiB for a small package\n", w.peak_rss_kib,
              small.peak_rss_kib);
  fs::remove(got);
}

}  // namespace
}  // namespace qor_installer
