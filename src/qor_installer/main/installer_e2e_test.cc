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
#include "vesk_base/codec/raw/raw_util.h"
#include "vesk_base/objects/identity_file.h"
#include "vesk_base/crypto/hash.h"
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
#include "vesk_util/testing/held_port.h"
#include "vesk_util/testing/temp_dir.h"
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
    vesk_base::Dir dir;
    vesk_base::NDNObjectList list;
    std::map<vesk_base::ObjectId, vesk_base::Bytes> objects;
    for (const auto& [name, content] : files) {
      const vesk_base::File f = publish_file(content, kChunk);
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
      auto it = chunks_.find(vesk_base::ChunkId(raw));
      if (it == chunks_.end()) return {ChunkServiceDouble::answer(404, "")};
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

}  // namespace
}  // namespace qor_installer
