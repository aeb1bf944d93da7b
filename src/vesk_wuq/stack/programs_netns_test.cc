// Two stack processes in two network namespaces: A serves its debug console on its namespace's
// loopback, where it answers and stores chunks from its folder; B runs without a console, and a
// console in A's namespace pings it across the veth through the echo on vport 3 that every stack
// runs.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vesk_base/objects/chunk.h"
#include "vesk_wuq/debug/ping.h"
#include "vesk_wuq/debug/stub.h"
#include "vesk_wuq/testing/debug_stack.h"
#include "vesk_wuq/testing/netns.h"
#include "vesk_wuq/testing/programs.h"

namespace vesk_wuq {
namespace {

using namespace vesk_wuq::testing;

TEST(ProgramsNetns, DebugConsolesOfStackProcessesInTwoNamespaces) {
  std::string why = NetnsPair::missing();
  if (!why.empty()) GTEST_SKIP() << why;
  NetnsPair net;
  ASSERT_TRUE(net.ok());
  std::filesystem::path root = temp_root();
  // The console on its namespace's own loopback, where the port is surely free.
  auto run = [&](const std::string& ns, const char* name, const std::string& ip, std::vector<std::string> more) {
    std::vector<std::string> args = {"netns", "exec", ns, WUQ_STACK_EXE, "--root", (root / name).string(),
                                     "--listen", ip + ":0"};
    args.insert(args.end(), more.begin(), more.end());
    return start("/usr/sbin/ip", args);
  };
  Child a = run(net.a(), "a", NetnsPair::kA.to_string(), {"--debug", "127.0.0.1:7001"});
  Child b = run(net.b(), "b", NetnsPair::kB.to_string(), {});
  ASSERT_EQ(words(read_line(a.out)).size(), 3u);
  ASSERT_EQ(words(read_line(b.out)).size(), 3u);
  std::filesystem::path folder = root / "a" / "debug";
  std::filesystem::copy_file(root / "b" / "published.desc", folder / "B.desc");

  auto in_a = [&](const std::string& line) { return net.in_a([&] { return console("127.0.0.1", 7001, line); }); };
  EXPECT_EQ(in_a("wuq-debug test"), "hello\r\nwuq\r\n");
  Bytes blob(2000, 0x5a);
  std::ofstream(folder / "blob", std::ios::binary).write(reinterpret_cast<const char*>(blob.data()), blob.size());
  auto id = vesk_base::ChunkId::calculate_sync(blob);
  ASSERT_TRUE(id);
  EXPECT_EQ(in_a("wuq-debug put_chunk blob"), "put chunk success, chunk_id=" + id->to_string() + "\r\n");

  // The probing console's stack has the tunnel builder the programs do not have yet.
  std::shared_ptr<TestDebugStack> c = net.in_a([&] { return TestDebugStack::open(3, NetnsPair::kA, folder); });
  ASSERT_TRUE(c);
  ASSERT_TRUE(debug::PingStub::create(c).listen().has_value());
  // Bound on this thread, so that its listener is in A's namespace.
  std::optional<debug::DebugStub> stub = net.in_a([&]() -> std::optional<debug::DebugStub> {
    auto s = debug::DebugStub::bind(c, c->store);
    if (!s) return std::nullopt;
    return *s;
  });
  ASSERT_TRUE(stub);
  stub->listen();
  std::string got = net.in_a([&] { return console("127.0.0.1", stub->port(), "wuq-debug ping B.desc 3 5"); });
  expect_pinged(got, 3);

  expect_stop({a.pid, b.pid});
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vesk_wuq
