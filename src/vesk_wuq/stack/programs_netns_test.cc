// Two stack processes in two network namespaces, each serving its debug console on its own
// namespace's loopback: chunks put on A are fetched by B across the link, one alone and as a
// file, and B pings A through the echo on vport 3 that every stack runs. On a bare veth and on
// links that lose and delay datagrams.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "vesk_base/base/hex.h"
#include "vesk_base/objects/chunk.h"
#include "vesk_base/objects/file.h"
#include "vesk_base/objects/named_object.h"
#include "vesk_wuq/testing/netns.h"
#include "vesk_wuq/testing/programs.h"

namespace vesk_wuq {
namespace {

using namespace vesk_wuq::testing;

// A running stack in each namespace, A's description copied into B's console folder as
// "A.desc"; both stopped (and expected to exit cleanly) when it goes.
class TwoStackProcesses {
 public:
  explicit TwoStackProcesses(NetnsPair& net) : net_(net), root_(temp_root()) {
    // Each console on its namespace's own loopback, where the port is surely free.
    auto run = [&](const std::string& ns, const char* name, const std::string& ip) {
      return start("/usr/sbin/ip", {"netns", "exec", ns, WUQ_STACK_EXE, "--root", (root_ / name).string(), "--listen",
                                    ip + ":0", "--debug", "127.0.0.1:7001"});
    };
    a_ = run(net.a(), "a", NetnsPair::kA.to_string());
    b_ = run(net.b(), "b", NetnsPair::kB.to_string());
    // Read all along: a stack that logs much (a lossy link makes it) must never stop on a full pipe.
    drain_a_ = std::thread([this] { logs_[0] = read_all(a_.err); });
    drain_b_ = std::thread([this] { logs_[1] = read_all(b_.err); });
    started_ = words(read_line(a_.out)).size() == 3u && words(read_line(b_.out)).size() == 3u;
    if (started_) std::filesystem::copy_file(root_ / "a" / "published.desc", folder_b() / "A.desc");
  }
  ~TwoStackProcesses() {
    expect_stop({a_.pid, b_.pid});
    drain_a_.join();
    drain_b_.join();
    if (::testing::Test::HasFailure()) {
      for (int i = 0; i < 2; ++i) {
        const std::string& log = logs_[i];
        std::cout << "stack " << "ab"[i] << " log, last lines:\n"
                  << log.substr(log.size() > 4000 ? log.size() - 4000 : 0) << std::endl;
      }
    }
    std::filesystem::remove_all(root_);
  }
  TwoStackProcesses(const TwoStackProcesses&) = delete;
  TwoStackProcesses& operator=(const TwoStackProcesses&) = delete;

  bool started() const { return started_; }
  std::filesystem::path folder_a() const { return root_ / "a" / "debug"; }
  std::filesystem::path folder_b() const { return root_ / "b" / "debug"; }
  std::string in_a(const std::string& line) {
    return net_.in_a([&] { return console("127.0.0.1", 7001, line); });
  }
  std::string in_b(const std::string& line) {
    return net_.in_b([&] { return console("127.0.0.1", 7001, line); });
  }

  // Writes `bytes` into A's console folder and puts them on A as a chunk.
  vesk_base::ChunkId put_on_a(const std::string& name, const vesk_base::Bytes& bytes) {
    std::ofstream(folder_a() / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    auto id = vesk_base::ChunkId::calculate_sync(bytes);
    EXPECT_TRUE(id);
    EXPECT_EQ(in_a("wuq-debug put_chunk " + name), "put chunk success, chunk_id=" + id->to_string() + "\r\n");
    return *id;
  }

 private:
  NetnsPair& net_;
  std::filesystem::path root_;
  Child a_, b_;
  std::thread drain_a_, drain_b_;
  std::string logs_[2];
  bool started_ = false;
};

// Bytes that differ from chunk to chunk, so that a chunk written in another's place shows.
vesk_base::Bytes pattern(size_t len, uint32_t seed) {
  vesk_base::Bytes b(len);
  for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>((i * 13 + i / 977 + seed * 101) ^ (seed >> 3));
  return b;
}

std::string hex_file_of(const std::vector<vesk_base::ChunkId>& chunks) {
  vesk_base::FileDescContent desc;
  desc.len = 0;
  for (const auto& c : chunks) desc.len += c.len();
  vesk_base::FileBodyContent body{chunks};
  vesk_base::File file =
      vesk_base::NamedObjectBuilder<vesk_base::FileDescContent, vesk_base::FileBodyContent>(desc, body).build();
  return vesk_base::hex_encode(*file.to_vec());
}

vesk_base::Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return vesk_base::Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(ProgramsNetns, DebugConsolesOfStackProcessesInTwoNamespaces) {
  std::string why = NetnsPair::missing();
  if (!why.empty()) GTEST_SKIP() << why;
  NetnsPair net;
  ASSERT_TRUE(net.ok());
  TwoStackProcesses s(net);
  ASSERT_TRUE(s.started());

  EXPECT_EQ(s.in_a("wuq-debug test"), "hello\r\nwuq\r\n");
  EXPECT_EQ(s.in_b("wuq-debug test"), "hello\r\nwuq\r\n");
  vesk_base::Bytes blob = pattern(100000, 0);
  vesk_base::ChunkId id = s.put_on_a("blob", blob);

  std::string got = s.in_b("wuq-debug get_chunk A.desc 60 " + id.to_string());
  EXPECT_EQ(got.rfind("get success\r\ncost=", 0), 0u) << got;
  EXPECT_NE(got.find(" len=97.7KB speed="), std::string::npos) << got;
  EXPECT_EQ(s.in_b("wuq-debug get_file A.desc 60 " + hex_file_of({id}) + " out"),
            "start downloading file..\r\nwaitting..\r\ndownload file finish.\r\n");
  EXPECT_TRUE(read_file(s.folder_b() / "out") == blob);
  expect_pinged(s.in_b("wuq-debug ping A.desc 3 5"), 3);
}

struct Link {
  int loss_percent;   // dropped on each receiver's input
  const char* delay;  // each way, in the delaying path's form ("10" for 10 ms); empty for none
};

void PrintTo(const Link& l, std::ostream* os) { *os << l.loss_percent << "% loss, delay \"" << l.delay << "\""; }

class ProgramsNetnsLink : public ::testing::TestWithParam<Link> {};

// Datagrams and pieces get lost and late here: the transfer must still end with the source's
// bytes, every chunk in its place.
TEST_P(ProgramsNetnsLink, ChunkAndMultiChunkFileCrossAnImpairedLink) {
  const std::string delay = GetParam().delay;
  if (auto why = NetnsPair::missing(!delay.empty()); !why.empty())
    GTEST_SKIP() << "network namespaces unusable: " << why;
  NetnsPair net(GetParam().loss_percent, delay);
  ASSERT_TRUE(net.ok());
  TwoStackProcesses s(net);
  ASSERT_TRUE(s.started());
  // The impairment is there, or the case proves nothing. At 5% each way about 29 of 300 round
  // trips fail, none failing has a chance near 1e-13. A delay each way puts a floor under every
  // round trip (the delaying path's timer is coarse: half of it is a floor that holds).
  LinkProbe link = probe_link(net.b(), net.a(), NetnsPair::kA);
  std::cout << "link b -> a -> b: " << link.to_string() << std::endl;
  if (GetParam().loss_percent >= 5) {
    EXPECT_LT(link.echoed, link.sent) << link.to_string();
  }
  if (!delay.empty()) {
    EXPECT_GE(link.min_rtt_ms, std::stod(delay)) << link.to_string();
  }

  // A file of a few MiB in chunks of unequal length, the last a short one.
  std::vector<vesk_base::Bytes> parts;
  std::vector<vesk_base::ChunkId> ids;
  for (size_t len : {size_t{1} << 20, (size_t{1} << 20) + 1417, size_t{1} << 20, size_t{300001}}) {
    parts.push_back(pattern(len, static_cast<uint32_t>(parts.size() + 1)));
    ids.push_back(s.put_on_a("part" + std::to_string(parts.size()), parts.back()));
  }

  std::string got = s.in_b("wuq-debug get_chunk A.desc 600 " + ids[1].to_string());
  EXPECT_EQ(got.rfind("get success\r\ncost=", 0), 0u) << got;
  EXPECT_NE(got.find(" len=1025.4KB speed="), std::string::npos) << got;
  std::cout << "get_chunk: " << got;

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.in_b("wuq-debug get_file A.desc 600 " + hex_file_of(ids) + " out"),
            "start downloading file..\r\nwaitting..\r\ndownload file finish.\r\n");
  std::cout << "get_file: " << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
            << " s for " << ids.size() << " chunks" << std::endl;
  vesk_base::Bytes whole;
  for (const auto& p : parts) whole.insert(whole.end(), p.begin(), p.end());
  vesk_base::Bytes out = read_file(s.folder_b() / "out");
  EXPECT_EQ(out.size(), whole.size());
  EXPECT_TRUE(out == whole);
}

// Named by the link, so that the test's name stays the same from build to build.
INSTANTIATE_TEST_SUITE_P(Impaired, ProgramsNetnsLink, ::testing::Values(Link{1, "10"}, Link{5, ""}),
                         [](const ::testing::TestParamInfo<Link>& info) {
                           std::string name = std::to_string(info.param.loss_percent) + "PercentLoss";
                           if (*info.param.delay) name += std::string("And") + info.param.delay + "msDelay";
                           return name;
                         });

}  // namespace
}  // namespace vesk_wuq
