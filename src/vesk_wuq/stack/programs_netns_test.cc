// Two stack processes in two network namespaces, each serving its debug console on its own
// namespace's loopback: chunks put on A are fetched by B across the veth, one alone and as a
// file, and B pings A through the echo on vport 3 that every stack runs.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vesk_base/base/hex.h"
#include "vesk_base/objects/chunk.h"
#include "vesk_base/objects/file.h"
#include "vesk_base/objects/named_object.h"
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
  // Each console on its namespace's own loopback, where the port is surely free.
  auto run = [&](const std::string& ns, const char* name, const std::string& ip) {
    return start("/usr/sbin/ip", {"netns", "exec", ns, WUQ_STACK_EXE, "--root", (root / name).string(), "--listen",
                                  ip + ":0", "--debug", "127.0.0.1:7001"});
  };
  Child a = run(net.a(), "a", NetnsPair::kA.to_string());
  Child b = run(net.b(), "b", NetnsPair::kB.to_string());
  ASSERT_EQ(words(read_line(a.out)).size(), 3u);
  ASSERT_EQ(words(read_line(b.out)).size(), 3u);
  std::filesystem::path fa = root / "a" / "debug", fb = root / "b" / "debug";
  std::filesystem::copy_file(root / "a" / "published.desc", fb / "A.desc");

  auto in_a = [&](const std::string& line) { return net.in_a([&] { return console("127.0.0.1", 7001, line); }); };
  auto in_b = [&](const std::string& line) { return net.in_b([&] { return console("127.0.0.1", 7001, line); }); };
  EXPECT_EQ(in_a("wuq-debug test"), "hello\r\nwuq\r\n");
  EXPECT_EQ(in_b("wuq-debug test"), "hello\r\nwuq\r\n");
  vesk_base::Bytes blob(100000);
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 13 + i / 977);
  std::ofstream(fa / "blob", std::ios::binary).write(reinterpret_cast<const char*>(blob.data()), blob.size());
  auto id = vesk_base::ChunkId::calculate_sync(blob);
  ASSERT_TRUE(id);
  EXPECT_EQ(in_a("wuq-debug put_chunk blob"), "put chunk success, chunk_id=" + id->to_string() + "\r\n");

  std::string got = in_b("wuq-debug get_chunk A.desc 60 " + id->to_string());
  EXPECT_EQ(got.rfind("get success\r\ncost=", 0), 0u) << got;
  EXPECT_NE(got.find(" len=97.7KB speed="), std::string::npos) << got;
  vesk_base::FileDescContent desc;
  desc.len = blob.size();
  vesk_base::FileBodyContent body{std::vector<vesk_base::ChunkId>{*id}};
  vesk_base::File file =
      vesk_base::NamedObjectBuilder<vesk_base::FileDescContent, vesk_base::FileBodyContent>(desc, body).build();
  EXPECT_EQ(in_b("wuq-debug get_file A.desc 60 " + vesk_base::hex_encode(*file.to_vec()) + " out"),
            "start downloading file..\r\nwaitting..\r\ndownload file finish.\r\n");
  std::ifstream in(fb / "out", std::ios::binary);
  EXPECT_TRUE(vesk_base::Bytes(std::istreambuf_iterator<char>(in), {}) == blob);
  expect_pinged(in_b("wuq-debug ping A.desc 3 5"), 3);

  expect_stop({a.pid, b.pid});
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vesk_wuq
