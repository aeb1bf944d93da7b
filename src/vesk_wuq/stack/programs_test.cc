// The transport's programs run as child processes: the lines they print when open, a call
// through a super-node double process to a stack process, exit status after SIGTERM (alone, and
// with a peer's tunnel up, with nothing a sanitizer build would report), the one-line refusals of
// bad command lines, and the debug console of two stack processes driven over TCP as an
// operator's nc would.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "vesk_base/base/hex.h"
#include "vesk_base/testing/sanitizer_report.h"
#include "vesk_base/objects/chunk.h"
#include "vesk_base/objects/named_object.h"
#include "vesk_runtime/runtime.h"
#include "vesk_wuq/debug/ping.h"
#include "vesk_wuq/debug/stub.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/testing/debug_stack.h"
#include "vesk_wuq/testing/programs.h"
#include "vesk_wuq/testing/stack_open.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq {
namespace {

using namespace std::chrono_literals;
using namespace vesk_wuq::testing;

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
  StackOpenParams params = StackOpenParams::create("test");
  params.known_sn = std::vector<Device>{sn_device->first};
  auto stack = testing::open_device(
      t, {Endpoint(vesk_base::Protocol::Udp, vesk_base::IpAddr::v4({127, 0, 0, 8}), 0)}, std::move(params));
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

// SIGTERM while a stack process serves, alone and with a peer's tunnel to it up (over UDP and
// over TCP): each side closes its stack and shuts its runtime down, exits 0, and its standard
// error holds no sanitizer report (the programs of a sanitizer build are what this is for).
TEST(Programs, SigtermWhileServingClosesTheStackAndExitsZero) {
  struct Case {
    const char* name;
    std::string scheme;  // what goes before IP:PORT in --listen
    bool peer;
  };
  const Case cases[] = {{"alone", "", false}, {"udp tunnel up", "", true}, {"tcp tunnel up", "tcp:", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path root = temp_root();
    auto stack_on = [&](const std::string& name, const std::string& ip) {
      return start_on_free_port(WUQ_STACK_EXE, ip.c_str(), [&](uint16_t port) {
        return std::vector<std::string>{"--root", (root / name).string(), "--listen", c.scheme + ip + ":0",
                                        "--debug", ip + ":" + std::to_string(port)};
      });
    };
    StartedOnPort a = stack_on("a", "127.0.0.9");
    ASSERT_EQ(words(a.line).size(), 3u) << a.err;
    // Read while it runs, so that a full pipe never holds the program up.
    auto a_err = std::async(std::launch::async, read_all, a.child.err);
    std::vector<std::pair<pid_t, std::future<std::string>>> stopping;
    stopping.emplace_back(a.child.pid, std::move(a_err));
    if (c.peer) {
      StartedOnPort b = stack_on("b", "127.0.0.10");
      if (words(b.line).size() != 3u) expect_stop({a.child.pid});
      ASSERT_EQ(words(b.line).size(), 3u) << b.err;
      stopping.emplace_back(b.child.pid, std::async(std::launch::async, read_all, b.child.err));
      std::filesystem::copy_file(root / "a" / "published.desc", root / "b" / "debug" / "A.desc");
      expect_pinged(console("127.0.0.10", b.port, "wuq-debug ping A.desc 3 5"), 3);
    }
    // A first, while B's tunnel to it is up; then B, whose tunnel's far end is gone.
    for (auto& [pid, err] : stopping) {
      kill(pid, SIGTERM);
      EXPECT_EQ(wait_exit(pid), 0);
      const std::string text = err.get();
      EXPECT_EQ(vesk_base::testing::sanitizer_report(text), "") << text;
      EXPECT_NE(text.find(": closed"), std::string::npos) << "the stack closed before the exit: " << text;
    }
    std::filesystem::remove_all(root);
  }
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
      {WUQ_STACK_EXE, {"--root", r, "--listen", "127.0.0.1:0", "--debug", "0.0.0.0:9"}},
      {WUQ_STACK_EXE, {"--root", r, "--listen", "tcp:not-an-address"}},
      {WUQ_STACK_EXE, {"--root", r, "--listen", "tcp127.0.0.1:0"}},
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

// A stack process that cannot write its published device closes its stack all the same and
// exits 1 with one line that says why.
TEST(Programs, StackThatCannotPublishExitsOne) {
  std::filesystem::path root = temp_root();
  std::filesystem::create_directories(root / "a" / "published.desc");
  Child a = start(WUQ_STACK_EXE, {"--root", (root / "a").string(), "--listen", "127.0.0.11:0"});
  auto err = std::async(std::launch::async, read_all, a.err);
  EXPECT_EQ(read_line(a.out), "") << "no device line";
  EXPECT_EQ(wait_exit(a.pid), 1);
  const std::string text = err.get();
  EXPECT_EQ(vesk_base::testing::sanitizer_report(text), "") << text;
  EXPECT_NE(text.find(": closed"), std::string::npos) << text;
  EXPECT_NE(text.find("wuq-stack: "), std::string::npos) << text;
  std::filesystem::remove_all(root);
}

// Two stack processes that listen on TCP only: the device lines list TCP endpoints, and B's
// console pings A over the tunnel that has to run on TCP.
TEST(Programs, TunnelBetweenTwoStackProcessesOverTcp) {
  std::filesystem::path root = temp_root();
  uint16_t pa = free_port("127.0.0.3"), pb = free_port("127.0.0.4");
  Child a = start(WUQ_STACK_EXE, {"--root", (root / "a").string(), "--listen", "tcp:127.0.0.3:0",
                                  "--debug", "127.0.0.3:" + std::to_string(pa)});
  Child b = start(WUQ_STACK_EXE, {"--root", (root / "b").string(), "--listen", "tcp:127.0.0.4:0",
                                  "--debug", "127.0.0.4:" + std::to_string(pb)});
  std::vector<std::string> a_line = words(read_line(a.out)), b_line = words(read_line(b.out));
  ASSERT_EQ(a_line.size(), 3u);
  ASSERT_EQ(b_line.size(), 3u);
  for (const auto* line : {&a_line, &b_line}) {
    auto ep = Endpoint::from_str((*line)[2]);
    ASSERT_TRUE(ep) << (*line)[2];
    EXPECT_TRUE(ep->is_tcp()) << (*line)[2];
    EXPECT_NE(ep->addr().port(), 0) << "the bound port is published";
  }
  std::filesystem::copy_file(root / "a" / "published.desc", root / "b" / "debug" / "A.desc");
  expect_pinged(console("127.0.0.4", pb, "wuq-debug ping A.desc 3 5"), 3);
  expect_stop({a.pid, b.pid});
  std::filesystem::remove_all(root);
}

Bytes file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void put_file(const std::filesystem::path& p, const Bytes& bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Two stack processes, each with its console, driven as an operator drives them: chunks put
// into A's console are fetched by B's, as one chunk and as a file; B pings A and runs the
// datagram benchmark against A's echo.
TEST(Programs, DebugConsoleOfTwoStackProcesses) {
  std::filesystem::path root = temp_root();
  auto stack_on = [&](const std::string& name, const std::string& ip) {
    return start_on_free_port(WUQ_STACK_EXE, ip.c_str(), [&](uint16_t port) {
      return std::vector<std::string>{"--root", (root / name).string(), "--listen", ip + ":0",
                                      "--debug", ip + ":" + std::to_string(port)};
    });
  };
  StartedOnPort started_a = stack_on("a", "127.0.0.1");
  ASSERT_EQ(words(started_a.line).size(), 3u) << started_a.err;
  StartedOnPort started_b = stack_on("b", "127.0.0.2");
  if (words(started_b.line).size() != 3u) expect_stop({started_a.child.pid});
  ASSERT_EQ(words(started_b.line).size(), 3u) << started_b.err;
  const Child a = started_a.child, b = started_b.child;
  const uint16_t pa = started_a.port, pb = started_b.port;
  std::filesystem::path fa = root / "a" / "debug", fb = root / "b" / "debug";
  ASSERT_TRUE(std::filesystem::is_directory(fa)) << "the console folder is made under the root";
  std::filesystem::copy_file(root / "b" / "published.desc", fa / "B.desc");
  std::filesystem::copy_file(root / "a" / "published.desc", fb / "A.desc");
  auto on_a = [&](const std::string& line) { return console("127.0.0.1", pa, line); };
  auto on_b = [&](const std::string& line) { return console("127.0.0.2", pb, line); };

  EXPECT_EQ(on_a("wuq-debug test"), "hello\r\nwuq\r\n");
  EXPECT_EQ(on_b("wuq-debug test"), "hello\r\nwuq\r\n");

  // The source file in three chunks, each put into A's console store.
  std::vector<Bytes> parts = {Bytes(3000), Bytes(1416 * 40 + 7), Bytes(1, 0x42)};
  for (size_t p = 0; p < parts.size(); ++p) {
    for (size_t i = 0; i < parts[p].size(); ++i) parts[p][i] = static_cast<uint8_t>(i * 7 + p * 31 + i / 251);
  }
  std::vector<vesk_base::ChunkId> ids;
  Bytes source;
  vesk_base::FileDescContent desc;
  for (size_t p = 0; p < parts.size(); ++p) {
    const std::string name = "part" + std::to_string(p);
    put_file(fa / name, parts[p]);
    auto id = vesk_base::ChunkId::calculate_sync(parts[p]);
    ASSERT_TRUE(id);
    EXPECT_EQ(on_a("wuq-debug put_chunk " + name), "put chunk success, chunk_id=" + id->to_string() + "\r\n");
    ids.push_back(*id);
    source.insert(source.end(), parts[p].begin(), parts[p].end());
    desc.len += parts[p].size();
  }
  put_file(root / "source", source);
  EXPECT_EQ(on_a("wuq-debug put_chunk " + (fa / "part0").string()),
            "put chunk success, chunk_id=" + ids[0].to_string() + "\r\n")
      << "an absolute path inside the folder";
  for (const std::string& outside : {(root / "a" / "device.sec").string(), std::string("../device.sec")}) {
    std::string got = on_a("wuq-debug put_chunk " + outside);
    EXPECT_EQ(got.find("success"), std::string::npos) << outside << ": " << got;
  }

  // B fetches from A: one chunk, then the whole file.
  std::string got = on_b("wuq-debug get_chunk A.desc 60 " + ids[1].to_string());
  EXPECT_TRUE(std::regex_match(got, std::regex("get success\r\ncost=[0-9]+\\.[0-9]{3}s len=55\\.3KB "
                                               "speed=[0-9]+\\.[0-9]KB/s\r\n")))
      << got;
  vesk_base::FileBodyContent body{ids};
  vesk_base::File file =
      vesk_base::NamedObjectBuilder<vesk_base::FileDescContent, vesk_base::FileBodyContent>(desc, body).build();
  EXPECT_EQ(on_b("wuq-debug get_file A.desc 60 " + vesk_base::hex_encode(*file.to_vec()) + " out"),
            "start downloading file..\r\nwaitting..\r\ndownload file finish.\r\n");
  EXPECT_TRUE(file_bytes(fb / "out") == source) << "equal to the source, as cmp would say";

  // B pings A's echo on vport 3, and runs the datagram benchmark against it; the benchmark goes
  // on through sizes far beyond this, so the answer is read up to its 300th size only.
  expect_pinged(on_b("wuq-debug ping A.desc 3 5"), 3);
  got = console_until("127.0.0.2", pb, "wuq-debug bench_datagram A.desc 0 5", "/300, fail ");
  // The last read may have gone past the 300th size's line: what follows it is not counted.
  if (size_t at = got.find("/300, fail "); at != std::string::npos) {
    if (size_t end = got.find("\r\n", at); end != std::string::npos) got.resize(end + 2);
  }
  EXPECT_EQ(got.rfind("bench_datagram: plaintext:false timeout:5s from:1 to:65535\r\nsend data.\r\n", 0), 0u)
      << got.substr(0, 200);
  EXPECT_NE(got.find("success 300/300, fail 0"), std::string::npos)
      << "every reply's MD5 checked: " << got.substr(got.size() > 400 ? got.size() - 400 : 0);
  EXPECT_EQ(count_of(got, "respose: plaintext: false time: "), 300u);

  // Nothing registers the program's stack at a super node.
  EXPECT_EQ(on_a("wuq-debug sn_conn_status 0"), "Err: sn connect timeout\r\n");

  expect_stop({a.pid, b.pid});
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vesk_wuq
