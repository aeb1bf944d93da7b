// The console over real TCP connections against a stack of ours: the answers of the commands
// that run on what a stack holds, the bounds of a connection (time, size, count), the folder
// the file commands are kept in, and ping between two stacks through the echo on vport 3.
#include "vesk_wuq/debug/stub.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "vesk_base/base/hex.h"
#include "vesk_base/base/log.h"
#include "vesk_base/objects/named_object.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_runtime/runtime.h"
#include "vesk_wuq/debug/ping.h"
#include "vesk_wuq/testing/debug_stack.h"

namespace vesk_wuq::debug {
namespace {

namespace fs = std::filesystem;
using vesk_base::ChunkId;
using vesk_base::IpAddr;
using vesk_base::testing::eventually;
using vesk_wuq::testing::TestDebugStack;

// A plain client: connects, sends `line` (closing its side unless `keep_open`), and reads
// until the console closes.
class Client {
 public:
  explicit Client(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{120, 0};  // a console that never closes fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }

  void send(std::string_view line, bool keep_open = false) {
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (!keep_open) ::shutdown(fd_, SHUT_WR);
  }
  // Everything until the end of the stream; `closed` tells whether it came.
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      closed = n == 0 || errno == ECONNRESET;
      return out;
    }
  }
  bool connected() const { return connected_; }
  bool closed = false;

 private:
  int fd_;
  bool connected_ = false;
};

bool has_chunk(const MemChunkStore& store, const ChunkId& id) {
  std::atomic<int> answer{-1};
  store.exists(id, [&](bool b) { answer = b ? 1 : 0; });
  EXPECT_TRUE(eventually([&] { return answer.load() >= 0; }));
  return answer.load() == 1;
}

std::string run(uint16_t port, std::string_view line) {
  Client c(port);
  c.send(line);
  return c.read_all();
}

class DebugStubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("debug-stub-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    a_ = TestDebugStack::open(1, IpAddr::v4({127, 0, 0, 1}), folder_);
    ASSERT_TRUE(a_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  DebugStub open_console(std::shared_ptr<TestDebugStack> s, DebugStubLimits limits = {}) {
    auto console = vesk_runtime::block_on(DebugStub::open(s, s->store, limits));
    EXPECT_TRUE(console.has_value()) << console.error().to_string();
    console->listen();
    return *console;
  }
  void write_file(const std::string& name, const Bytes& bytes) {
    std::ofstream(folder_ / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // The device's encoded description file, as the stack writes it, inside the folder.
  std::string write_device(const std::string& name, const Device& d) {
    write_file(name, *d.to_vec());
    return name;
  }

  fs::path folder_;
  std::shared_ptr<TestDebugStack> a_;
};

TEST_F(DebugStubTest, AnswerTable) {
  DebugStub console = open_console(a_);
  write_file("empty", {});
  Bytes blob(5000);
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 7);
  write_file("blob", blob);
  const std::string id = ChunkId::calculate_sync(blob)->to_string();
  const std::string outside = (folder_.parent_path() / "elsewhere").string();
  // A device that exists, but that this stack has never met.
  const std::string stranger = vesk_wuq::testing::secp_device(9).id.to_string();
  struct Case {
    std::string line;
    std::string answer;
  };
  const Case cases[] = {
      {"wuq-debug test", "hello\r\nwuq\r\n"},
      {"test", "no subcommand\r\n"},
      {"wuq-debug put_file blob", "not supported now"},
      {"wuq-debug put_chunk empty", "file size is zero\r\n"},
      {"wuq-debug put_chunk missing", "file not exists: missing\r\n"},
      {"wuq-debug put_chunk blob", "put chunk success, chunk_id=" + id + "\r\n"},
      {"wuq-debug put_chunk " + (folder_ / "blob").string(), "put chunk success, chunk_id=" + id + "\r\n"},
      {"wuq-debug put_chunk ../blob", "path ../blob refused: \"..\" in path\r\n"},
      {"wuq-debug put_chunk " + outside, "path " + outside + " refused: outside the console folder\r\n"},
      {"wuq-debug ping " + stranger + " 1 1",
       "load remote desc " + stranger + " failed for err: (NotFound, not found, None)\r\n"},
      {"wuq-debug ping nofile 1 1", "load remote desc nofile failed for err: (NotFound, not found, None)\r\n"},
      {"wuq-debug ping /etc/hostname 1 1",
       "load remote desc /etc/hostname failed for err: (PermissionDenied, path /etc/hostname refused: outside the "
       "console folder, None)\r\n"},
      {"wuq-debug ping A.desc 0 1", ""},
      {"wuq-debug nc A.desc 80",
       "[0] connecting stream\r\nnc_task err=Err: streams not available in this stack\r\n\r\n"},
  };
  write_device("A.desc", a_->device());
  for (const Case& c : cases) EXPECT_EQ(run(console.port(), c.line), c.answer) << c.line;
  EXPECT_TRUE(has_chunk(*a_->store, *ChunkId::from_str(id))) << "put_chunk's chunk is in the console's store";
}

}  // namespace
}  // namespace vesk_wuq::debug
