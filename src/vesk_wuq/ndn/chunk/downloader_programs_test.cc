// A download between two wuq-stack programs whose source dies in the middle of a chunk: the
// serving program is killed with SIGKILL while the other's console fetches a file from it,
// then started again on its root and its address, so that the tunnel to it is answered again
// but the download's session is known to nobody there.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "vesk_base/base/hex.h"
#include "vesk_base/objects/chunk.h"
#include "vesk_base/objects/file.h"
#include "vesk_base/objects/named_object.h"
#include "vesk_wuq/testing/programs.h"

namespace vesk_wuq {
namespace {

using namespace std::chrono_literals;
using namespace vesk_wuq::testing;
using vesk_base::Bytes;

// Reads the program's standard error until a line holds both `a` and `b`, within a generous
// bound.
bool wait_for_line(int fd, const std::string& a, const std::string& b) {
  std::string seen;
  size_t from = 0;
  for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
    if (!read_some(fd, seen)) return false;
    for (size_t nl; (nl = seen.find('\n', from)) != std::string::npos; from = nl + 1) {
      const std::string_view line = std::string_view(seen).substr(from, nl - from);
      if (line.find(a) != std::string_view::npos && line.find(b) != std::string_view::npos) return true;
    }
  }
  return false;
}

TEST(DownloaderPrograms, ASourceKilledMidChunkEndsTheConsolesGetFileWithAnError) {
  std::filesystem::path root = temp_root();
  // The consoles' ports are chosen free and taken by the programs a moment later: another
  // program may take one in between, and the program is then started again on another.
  std::vector<std::string> a_args;
  StartedOnPort a_started = start_on_free_port(WUQ_STACK_EXE, "127.0.0.1", [&](uint16_t port) {
    a_args = {"--root", (root / "a").string(), "--listen", "127.0.0.3:" + std::to_string(free_port("127.0.0.3")),
              "--debug", "127.0.0.1:" + std::to_string(port)};
    return a_args;
  });
  StartedOnPort b_started = start_on_free_port(WUQ_STACK_EXE, "127.0.0.2", [&](uint16_t port) {
    return std::vector<std::string>{"--root", (root / "b").string(), "--listen", "127.0.0.2:0", "--debug",
                                    "127.0.0.2:" + std::to_string(port)};
  });
  ASSERT_EQ(words(a_started.line).size(), 3u) << a_started.err;
  ASSERT_EQ(words(b_started.line).size(), 3u) << b_started.err;
  Child& a = a_started.child;
  Child& b = b_started.child;
  const uint16_t pa = a_started.port, pb = b_started.port;
  const std::filesystem::path fa = root / "a" / "debug", fb = root / "b" / "debug";
  std::filesystem::copy_file(root / "a" / "published.desc", fb / "A.desc");

  // A file of 200 MiB: a small chunk, one that takes a while, and a small one again, each put
  // into A's console store.
  const size_t sizes[] = {1u << 20, 198u << 20, 1u << 20};
  std::vector<vesk_base::ChunkId> ids;
  vesk_base::FileDescContent desc;
  for (size_t p = 0; p < std::size(sizes); ++p) {
    Bytes part(sizes[p]);
    for (size_t i = 0; i < part.size(); ++i) {
      part[i] = static_cast<uint8_t>(i * 13 + p * 71 + i / 4093);
    }
    const std::string name = "part" + std::to_string(p);
    {
      std::ofstream out(fa / name, std::ios::binary);
      out.write(reinterpret_cast<const char*>(part.data()), std::streamsize(part.size()));
    }
    auto id = vesk_base::ChunkId::calculate_sync(part);
    ASSERT_TRUE(id);
    ASSERT_EQ(console("127.0.0.1", pa, "wuq-debug put_chunk " + name),
              "put chunk success, chunk_id=" + id->to_string() + "\r\n");
    ids.push_back(*id);
    desc.len += part.size();
  }
  vesk_base::FileBodyContent body{ids};
  using Builder =
      vesk_base::NamedObjectBuilder<vesk_base::FileDescContent, vesk_base::FileBodyContent>;
  vesk_base::File file = Builder(desc, body).build();
  const std::string get =
      "wuq-debug get_file A.desc 60 " + vesk_base::hex_encode(*file.to_vec()) + " out";

  // A is killed a while after it took B's interest in the large chunk. The chunk would move
  // whole in well under a second, so B is stopped as soon as A took the interest: what A sends
  // meanwhile waits in B's socket buffer, a few MB of the chunk, and B holds a part of it when
  // it goes on. B's log tells below which way the download ended, and so whether it was so.
  auto answer = std::async(std::launch::async, [&] { return console("127.0.0.2", pb, get); });
  ASSERT_TRUE(wait_for_line(a.err, "got interest", ids[1].to_string())) << "A never heard of the large chunk";
  ::kill(b.pid, SIGSTOP);
  std::this_thread::sleep_for(1s);
  ::kill(a.pid, SIGKILL);
  (void)wait_exit(a.pid);
  Child again = start(WUQ_STACK_EXE, a_args);
  const size_t started_words = words(read_line(again.out)).size();
  ::kill(b.pid, SIGCONT);
  ASSERT_EQ(started_words, 3u);

  // The download gives A up once no new piece came for its piece time-out (20 s), and the
  // console's command ends with the error: well within a minute.
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready) << "get_file still waits after a minute";
  const std::string got = answer.get();
  EXPECT_EQ(got.rfind("start downloading file..\r\nwaitting..\r\ndownload err: ", 0), 0u) << got;
  EXPECT_EQ(got.find("finish"), std::string::npos) << got;
  std::string log;
  EXPECT_TRUE(wait_for_text(b.err, "source stopped sending pieces", log))
      << "A was killed while its pieces came, not before or after: "
      << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  EXPECT_EQ(console("127.0.0.2", pb, "wuq-debug test"), "hello\r\nwuq\r\n") << "B goes on";

  expect_stop({again.pid, b.pid});
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vesk_wuq
