// The transport's programs run as child processes: the lines they print when open, a call
// through a super-node double process to a stack process, exit status after SIGTERM, and the
// one-line refusals of bad command lines.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/testing/test_devices.h"

extern char** environ;

namespace vesk_wuq {
namespace {

using namespace std::chrono_literals;

struct Child {
  pid_t pid = -1;
  int out = -1;  // the child's standard output
  int err = -1;  // its standard error
};

Child start(const std::string& exe, const std::vector<std::string>& args) {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child c;
  EXPECT_EQ(posix_spawn(&c.pid, exe.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  c.out = out[0];
  c.err = err[0];
  return c;
}

// One line of the child's standard output; empty when it ends first.
std::string read_line(int fd) {
  std::string line;
  char ch;
  while (read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Reads the child's standard error until it holds `part`, within a generous bound.
bool wait_for_text(int fd, const std::string& part, std::string& seen) {
  for (int i = 0; i < 600 && seen.find(part) == std::string::npos; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  return seen.find(part) != std::string::npos;
}

// The exit status, or -1 when the child is still running after a generous bound.
int wait_exit(pid_t pid) {
  for (int i = 0; i < 600; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(50ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

std::filesystem::path temp_root() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "wuq-programs-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> w;
  std::istringstream in(line);
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

TEST(Programs, CallThroughTheDoubleToAStackAndStopOnSigterm) {
  std::filesystem::path root = temp_root();
  Child a = start(WUQ_STACK_EXE, {"--root", (root / "a").string(), "--listen", "127.0.0.6:0,127.0.0.6:0"});
  std::vector<std::string> a_line = words(read_line(a.out));
  ASSERT_EQ(a_line.size(), 4u) << "device, id, two endpoints";
  EXPECT_EQ(a_line[0], "device");
  EXPECT_TRUE(std::filesystem::exists(root / "a" / "device.sec"));

  Child sn = start(WUQ_SN_DOUBLE_EXE, {"--root", (root / "sn").string(), "--listen", "127.0.0.7:0", "--peer",
                                       (root / "a" / "published.desc").string()});
  std::vector<std::string> sn_line = words(read_line(sn.out));
  ASSERT_EQ(sn_line.size(), 3u);

  // A stack of this process calls the stack process through the double process.
  std::ifstream in(root / "sn" / "published.desc", std::ios::binary);
  Bytes sn_bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto sn_device = Device::raw_decode(sn_bytes);
  ASSERT_TRUE(sn_device);
  testing::TestDevice t = testing::secp_device(51);
  Device d = t.device;
  d.mut_connect_info()->endpoints = {Endpoint(vesk_base::Protocol::Udp, vesk_base::IpAddr::v4({127, 0, 0, 8}), 0)};
  StackOpenParams params = StackOpenParams::create("test");
  params.known_sn = std::vector<Device>{sn_device->first};
  auto stack = Stack::open(d, t.key, std::move(params));
  ASSERT_TRUE(stack);
  auto sn_id = sn_device->first.desc_device_id();
  auto a_id = DeviceId::from_str(a_line[1]);
  ASSERT_TRUE(sn_id && a_id);
  auto calls = (*stack)->sn_client()->call()->call(std::nullopt, {*sn_id}, *a_id,
                                                   [](const protocol::SnCall&) { return ZarvyResult<Bytes>(Bytes{1}); });
  ASSERT_TRUE(calls);
  auto p = std::make_shared<std::promise<ZarvyResult<std::optional<std::shared_ptr<CallSession>>>>>();
  auto f = p->get_future();
  (*calls)->next([p](auto r) { p->set_value(std::move(r)); });
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  auto got = f.get();
  ASSERT_TRUE(got && *got);
  auto result = (**got)->result();
  ASSERT_TRUE(result && *result) << (result ? result->error().to_string() : "no result");
  EXPECT_EQ((*result)->desc_device_id()->to_string(), a_line[1]);

  std::string a_err;
  EXPECT_TRUE(wait_for_text(a.err, "called, called:", a_err)) << "the callee hears of the call: " << a_err;
  EXPECT_NE(a_err.find("opened, version 0.5.4"), std::string::npos);
  kill(a.pid, SIGTERM);
  kill(sn.pid, SIGINT);
  EXPECT_EQ(wait_exit(a.pid), 0);
  EXPECT_EQ(wait_exit(sn.pid), 0);
  std::filesystem::remove_all(root);
}

TEST(Programs, BadCommandLinesAreOneLineAndExitTwo) {
  std::filesystem::path root = temp_root();
  struct Case {
    std::string exe;
    std::vector<std::string> args;
  };
  std::string r = (root / "x").string();
  std::vector<Case> cases = {
      {WUQ_STACK_EXE, {"--listen", "127.0.0.1:0"}},
      {WUQ_STACK_EXE, {"--root", r, "--listen", "not-an-address"}},
      {WUQ_STACK_EXE, {"--root", r, "--listen", "127.0.0.1:0", "--peer", (root / "missing.desc").string()}},
      {WUQ_STACK_EXE, {"--root", r, "--listen", "127.0.0.1:0", "--debug", "[::1]:9"}},
      {WUQ_STACK_EXE, {"--root", r, "--listen", "127.0.0.1:0", "--frobnicate"}},
      {WUQ_SN_DOUBLE_EXE, {"--root", r, "--listen", "127.0.0.1:0", "--peer", (root / "missing.desc").string()}},
  };
  for (const auto& c : cases) {
    Child ch = start(c.exe, c.args);
    std::string err = read_all(ch.err);
    EXPECT_EQ(wait_exit(ch.pid), 2) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vesk_wuq
