// The debug console of a real stack driving its streams and named data against another stack of
// this process: get_chunk and get_file bring the bytes of the remote's store, and nc opens
// streams to the remote's listener, each through the console's TCP answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "vesk_base/base/hex.h"
#include "vesk_base/objects/named_object.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_wuq/ndn/mem_store.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/stream/guard.h"
#include "vesk_wuq/testing/blocking_poll.h"
#include "vesk_wuq/testing/greeting_builder.h"
#include "vesk_wuq/testing/ndn_fakes.h"
#include "vesk_wuq/testing/programs.h"
#include "vesk_wuq/testing/stack_open.h"
#include "vesk_wuq/testing/stream_handshake.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq {
namespace {

namespace fs = std::filesystem;
using vesk_base::ChunkId;
using vesk_base::testing::eventually;


using testing::open_on;

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

vesk_base::File file_of(const std::vector<ChunkId>& ids) {
  vesk_base::FileDescContent desc;
  for (const ChunkId& c : ids) desc.len += c.len();
  vesk_base::FileBodyContent body{ids};
  return vesk_base::NamedObjectBuilder<vesk_base::FileDescContent, vesk_base::FileBodyContent>(desc, body).build();
}

class StackConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = testing::temp_root() / "debug";
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder.parent_path()); }

  // Console settings on 127.0.0.1, a port of the system's choice, kept in the test's folder.
  StackOpenParams with_console() const {
    StackOpenParams p = StackOpenParams::create("test");
    p.config.debug = DebugConfig{"127.0.0.1", nullptr, 0, folder, false};
    return p;
  }
  void write_device(const std::string& name, const Device& d) const {
    Bytes bytes = *d.to_vec();
    std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  static std::string run(const Stack& s, const std::string& line) {
    return testing::console("127.0.0.1", s.debug_console()->port(), line);
  }

  fs::path folder;
};

TEST_F(StackConsoleTest, GetChunkAndGetFileBringTheRemoteStoresBytes) {
  // Sizes across one piece, many pieces, and one byte.
  std::vector<std::pair<ChunkId, Bytes>> chunks = {testing::random_chunk(1416 * 30 + 5, 61),
                                                   testing::random_chunk(1, 62), testing::random_chunk(200000, 63)};
  auto store = std::make_shared<MemChunkStore>();
  for (const auto& [id, bytes] : chunks) store->add(id, std::make_shared<const Bytes>(bytes));
  StackOpenParams pa = StackOpenParams::create("test");
  pa.chunk_store = store->clone_as_reader();
  auto a = open_on(11, 61, std::move(pa));
  ASSERT_TRUE(a) << a.error().to_string();
  auto b = open_on(12, 62, with_console());
  ASSERT_TRUE(b) << b.error().to_string();
  ASSERT_TRUE((*b)->debug_console());
  write_device("A.desc", (*a)->local_device());

  // The tunnel is the stack's own: B's connect builder greets A over UDP.
  const ChunkId& first = chunks[0].first;
  std::string got = run(**b, "wuq-debug get_chunk A.desc 60 " + first.to_string());
  EXPECT_TRUE(std::regex_match(got, std::regex("get success\r\ncost=[0-9]+\\.[0-9]{3}s len=41\\.5KB "
                                               "speed=[0-9]+\\.[0-9]KB/s\r\n")))
      << got;
  // What the console stored is what B's named-data service now serves.
  auto served = (*b)->ndn_chunk_reader();
  std::promise<ZarvyResult<std::unique_ptr<ndn::ChunkDataReader>>> p;
  served->get(first, [&p](ZarvyResult<std::unique_ptr<ndn::ChunkDataReader>> r) { p.set_value(std::move(r)); });
  auto reader = p.get_future().get();
  ASSERT_TRUE(reader) << reader.error().to_string();
  Bytes back;
  std::array<uint8_t, 4096> buf;
  for (;;) {
    auto n = (*reader)->read(buf);
    ASSERT_TRUE(n) << n.error().to_string();
    if (*n == 0) break;
    back.insert(back.end(), buf.begin(), buf.begin() + *n);
  }
  EXPECT_TRUE(back == chunks[0].second);

  std::vector<ChunkId> ids;
  Bytes whole;
  for (const auto& [id, bytes] : chunks) {
    ids.push_back(id);
    whole.insert(whole.end(), bytes.begin(), bytes.end());
  }
  const std::string hex = vesk_base::hex_encode(*file_of(ids).to_vec());
  // A file already there and longer ends with exactly the downloaded length.
  std::ofstream(folder / "out", std::ios::binary) << std::string(whole.size() + 1000, 'x');
  EXPECT_EQ(run(**b, "wuq-debug get_file A.desc 60 " + hex + " out"),
            "start downloading file..\r\nwaitting..\r\ndownload file finish.\r\n");
  EXPECT_TRUE(read_file(folder / "out") == whole);

  // A chunk A does not hold: once A, the one source, has answered, the error, never success,
  // and never a wait for sources that cannot come.
  const ChunkId missing = testing::random_chunk(3000, 64).first;
  const std::string not_found = "err: (NotFound, no source has the chunk, None)\r\n";
  EXPECT_EQ(run(**b, "wuq-debug get_chunk A.desc 60 " + missing.to_string()), "write chunk err=" + not_found);
  EXPECT_EQ(run(**b, "wuq-debug get_file A.desc 60 " + vesk_base::hex_encode(*file_of({ids[0], missing}).to_vec()) +
                         " partial"),
            "start downloading file..\r\nwaitting..\r\ndownload err: " + not_found);
}

// B's side of nc: answers each stream's question with "ok", sends back the first 11 bytes it
// gets, then reads to the end, counting.
class NcServer {
 public:
  explicit NcServer(StreamListenerGuard listener) : listener_(std::move(listener)) {}
  ~NcServer() {
    for (auto& t : threads_) t.join();
  }

  // Serves the next `n` streams, each on a thread of its own.
  void serve(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      auto next = std::make_shared<std::promise<std::optional<PreAcceptedStream>>>();
      auto f = next->get_future();
      listener_.listener()->next([next](std::optional<PreAcceptedStream> s) { next->set_value(std::move(s)); });
      threads_.emplace_back([this, f = std::move(f)]() mutable {
        if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return;
        std::optional<PreAcceptedStream> s = f.get();
        if (!s) return;
        s->stream.stream()->confirm(Bytes{'o', 'k'}, [](ZarvyResult<void>) {});
        auto hello = testing::read_exact(s->stream, 11);
        if (!hello || !testing::write_all(s->stream, *hello)) return;
        uint64_t n = 0;
        Bytes buf(64 * 1024);
        for (;;) {
          auto k = testing::read_some(s->stream, buf);
          if (!k || *k == 0) break;
          n += *k;
        }
        drained_ += n;
        ++ended_;
      });
    }
  }
  uint64_t drained() const { return drained_.load(); }
  size_t ended() const { return ended_.load(); }

 private:
  StreamListenerGuard listener_;
  std::vector<std::thread> threads_;
  std::atomic<uint64_t> drained_{0};
  std::atomic<size_t> ended_{0};
};

TEST_F(StackConsoleTest, NcOpensStreamsToTheRemotesListener) {
  // The tunnel builders greet over UDP and the handshake fakes speak the package way: the stream
  // manager, its listener and the carrier are the stacks' own.
  auto greet_a = std::make_shared<testing::GreetingBuilders>(), greet_b = std::make_shared<testing::GreetingBuilders>();
  StackOpenParams pb = StackOpenParams::create("test");
  pb.builders = greet_b;
  pb.stream_builders = std::make_shared<testing::PackageHandshakes>();
  auto b = open_on(14, 66, std::move(pb));
  ASSERT_TRUE(b) << b.error().to_string();
  StackOpenParams pa = with_console();
  pa.builders = greet_a;
  pa.stream_builders = std::make_shared<testing::PackageHandshakes>();
  auto a = open_on(13, 65, std::move(pa));
  ASSERT_TRUE(a) << a.error().to_string();
  greet_a->attach(*a, (*a)->interfaces().at(0)->local());
  greet_b->attach(*b, (*b)->interfaces().at(0)->local());
  write_device("B.desc", (*b)->local_device());

  // The console's ping builds the UDP tunnel (a datagram to B's echo), and both ends go Active.
  std::string pinged = run(**a, "wuq-debug ping B.desc 1 5");
  ASSERT_TRUE(eventually([&] {
    auto c = (*a)->tunnel_manager()->container_of((*b)->local_id());
    auto back = (*b)->tunnel_manager()->container_of((*a)->local_id());
    return c && (*c)->container()->state().is_active() && back && (*back)->container()->state().is_active();
  })) << pinged;

  auto listener = (*b)->stream_manager()->listen(80);
  ASSERT_TRUE(listener.has_value()) << listener.error().to_string();
  NcServer server(std::move(*listener));
  const std::string lines = "Connect success, read answer\r\n"
                            "%] Read answer success, len=2 content=\"ok\"\r\n"
                            "%] Read data success, len=11 content=\"hello world\"\r\n"
                            "%] Ok: stream connected\r\n";
  auto of_task = [&](int n) {
    std::string s = "[" + std::to_string(n) + "] connecting stream\r\n[" + std::to_string(n) + "] " + lines;
    for (size_t at; (at = s.find('%')) != std::string::npos;) s.replace(at, 1, "[" + std::to_string(n));
    return s;
  };

  server.serve(1);
  EXPECT_EQ(run(**a, "wuq-debug nc B.desc 80"), of_task(0));
  EXPECT_TRUE(eventually([&] { return server.ended() == 1; })) << "the stream was shut down";

  server.serve(1);
  std::string got = run(**a, "wuq-debug nc B.desc 80 1");
  EXPECT_EQ(got.rfind(of_task(0) + "[0] start bench size=1MB\r\n[0] bench over. cost=", 0), 0u) << got;
  EXPECT_TRUE(std::regex_search(got, std::regex("s len=1024KB speed=[0-9]+\\.[0-9]KB/s\r\n$"))) << got;
  EXPECT_TRUE(eventually([&] { return server.ended() == 2; }));
  EXPECT_EQ(server.drained(), uint64_t{1024} * 1024) << "every bench block arrived";

  // Three tasks, each with a stream of its own; their lines interleave.
  server.serve(3);
  got = run(**a, "wuq-debug nc B.desc 80 0 3");
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(testing::count_of(got, "[" + std::to_string(n) + "] Ok: stream connected\r\n"), 1u) << got;
  }
  EXPECT_EQ(got.size(), of_task(0).size() + of_task(1).size() + of_task(2).size()) << got;
  EXPECT_TRUE(eventually([&] { return server.ended() == 5; }));

  // Nobody listens on port 81: the connect's error, then an empty line.
  got = run(**a, "wuq-debug nc B.desc 81");
  EXPECT_EQ(got.rfind("[0] connecting stream\r\nnc_task err=Err: ", 0), 0u) << got;
  EXPECT_TRUE(got.size() > 4 && got.compare(got.size() - 4, 4, "\r\n\r\n") == 0) << got;
}

}  // namespace
}  // namespace vesk_wuq
