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
#include <thread>

#include "vesk_base/base/hex.h"
#include "vesk_base/base/log.h"
#include "vesk_base/objects/named_object.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_runtime/runtime.h"
#include "vesk_wuq/debug/await.h"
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

// Each bad connection ends without harming the next one: the console answers `test` at once.
TEST_F(DebugStubTest, ConnectionTable) {
  DebugStubLimits limits;
  limits.read_timeout = std::chrono::seconds(2);
  limits.max_line = 1024;
  limits.max_connections = 4;
  DebugStub console = open_console(a_, limits);
  const uint16_t port = console.port();
  auto answers_test = [&] { return run(port, "wuq-debug test") == "hello\r\nwuq\r\n"; };

  {  // silent, its side left open: closed with nothing written, and the time-out logged
    vesk_base::log::ScopedCapture capture(vesk_base::log::Level::Error);
    Client silent(port);
    ASSERT_TRUE(silent.connected());
    EXPECT_EQ(silent.read_all(), "");
    EXPECT_TRUE(silent.closed);
    EXPECT_EQ(capture.sink().messages(vesk_base::log::Level::Error, "vesk_wuq::debug::stub"),
              std::vector<std::string>{"read cmd timeout!"});
  }
  {  // a whole command without the end of the stream is never run
    Client no_eof(port);
    no_eof.send("wuq-debug test", true);
    EXPECT_EQ(no_eof.read_all(), "");
    EXPECT_TRUE(no_eof.closed);
  }
  EXPECT_TRUE(answers_test());
  EXPECT_EQ(run(port, "wuq-debug \xff\xfe test"), "no subcommand\r\n") << "invalid UTF-8 reads as an empty line";
  for (size_t size : {size_t{1025}, size_t{200000}}) {  // the answer arrives even with bytes left unread
    EXPECT_EQ(run(port, std::string(size, 'x')), "command too long, at most 1024 bytes\r\n") << size;
  }
  EXPECT_NE(run(port, "wuq-debug put_file " + std::string(1024 - 19, 'x')), "command too long, at most 1024 bytes\r\n")
      << "a line of exactly the cap is read";
  EXPECT_TRUE(answers_test());

  {  // the cap held by idle connections (on a console that waits long for them): one more is
     // closed as it is accepted
    DebugStubLimits patient = limits;
    patient.read_timeout = std::chrono::seconds(120);
    const uint16_t capped = open_console(a_, patient).port();
    std::vector<std::unique_ptr<Client>> held;
    for (size_t i = 0; i < limits.max_connections; ++i) {
      held.push_back(std::make_unique<Client>(capped));
      held.back()->send("wuq-debug test", true);
    }
    // The held ones are accepted in order; only then is the next one over the cap.
    ASSERT_TRUE(eventually([&] {
      Client extra(capped);
      extra.send("wuq-debug test");
      std::string got = extra.read_all();
      return got.empty() && extra.closed;
    }));
    held.clear();
    EXPECT_TRUE(eventually([&] { return run(capped, "wuq-debug test") == "hello\r\nwuq\r\n"; },
                           std::chrono::seconds(10)))
        << "the places come back as the held connections end";
  }
  EXPECT_TRUE(answers_test());
}

TEST_F(DebugStubTest, TwoConnectionsAnswerWhileASlowCommandRuns) {
  DebugStubLimits limits;
  limits.sn_check_interval = std::chrono::milliseconds(50);
  DebugStub console = open_console(a_, limits);
  std::string slow;
  std::thread waiting([&] { slow = run(console.port(), "wuq-debug sn_conn_status 0"); });
  ASSERT_TRUE(eventually([&] { return a_->sn_checks.load() >= 2; }));
  EXPECT_EQ(run(console.port(), "wuq-debug test"), "hello\r\nwuq\r\n");
  waiting.join();
  EXPECT_EQ(slow, "Err: sn connect timeout\r\n");
  EXPECT_EQ(a_->sn_checks.load(), 30) << "timeout 0 makes 30 checks";

  a_->sn_checks = 0;
  EXPECT_EQ(run(console.port(), "wuq-debug sn_conn_status 2"), "Err: sn connect timeout\r\n");
  EXPECT_EQ(a_->sn_checks.load(), 10) << "five checks a second";
  a_->sn_status = SnConnStatus::Connected;
  EXPECT_EQ(run(console.port(), "wuq-debug sn_conn_status 1000"), "Ok: sn connected\r\n");
}

// get_chunk over the stack's download: the console stores only bytes that are the chunk asked
// for, and reads back what the named-data service holds.
TEST_F(DebugStubTest, GetChunk) {
  DebugStubLimits limits;
  limits.chunk_wait = std::chrono::seconds(1);
  limits.chunk_poll_interval = std::chrono::milliseconds(20);
  DebugStub console = open_console(a_, limits);
  auto b = TestDebugStack::open(2, IpAddr::v4({127, 0, 0, 2}), folder_);
  ASSERT_TRUE(b);
  write_device("B.desc", b->device());
  Bytes chunk(3000, 0x5A);
  ChunkId id = *ChunkId::calculate_sync(chunk);
  const std::string line = "wuq-debug get_chunk B.desc 60 " + id.to_string();

  a_->remote_chunks[id] = chunk;
  std::string got = run(console.port(), line);
  EXPECT_TRUE(std::regex_match(got, std::regex("get success\r\ncost=[0-9]+\\.[0-9]{3}s len=2\\.9KB "
                                               "speed=[0-9]+\\.[0-9]KB/s\r\n")))
      << got;
  EXPECT_TRUE(has_chunk(*a_->store, id));
  EXPECT_TRUE(a_->device_cache().get_inner(b->id()).has_value()) << "a device read from a file stays known";

  // The service holds other bytes under the id: reported, not hidden.
  a_->ndn_store = std::make_shared<MemChunkStore>();
  a_->ndn_store->add(id, std::make_shared<const Bytes>(Bytes(10, 1)));
  EXPECT_EQ(run(console.port(), line), "get success\r\ndata wrong, recv_len=10 want=3000\r\n");
  // The service never has it: the bounded wait's error.
  a_->ndn_store = std::make_shared<MemChunkStore>();
  EXPECT_EQ(run(console.port(), line), "get_chunk_wait_finish err=future has timed out\r\n");
  a_->ndn_store.reset();

  // Bytes that are not the chunk: an error, and nothing stored.
  Bytes other(3000, 0x11);
  ChunkId other_id = *ChunkId::calculate_sync(other);
  a_->remote_chunks[other_id] = Bytes(3000, 0x12);
  got = run(console.port(), "wuq-debug get_chunk B.desc 60 " + other_id.to_string());
  EXPECT_EQ(got.rfind("write chunk err=err: (Unmatch, downloaded bytes do not match the chunk id", 0), 0u) << got;
  EXPECT_FALSE(has_chunk(*a_->store, other_id));
  // No source has it.
  got = run(console.port(), "wuq-debug get_chunk B.desc 60 " + ChunkId::calculate_sync(Bytes{9})->to_string());
  EXPECT_EQ(got, "download_chunk err=err: (NotFound, no source has the chunk, None)\r\n");

  // Two remotes, the second unknown: the answer names the whole remotes text.
  got = run(console.port(), "wuq-debug get_chunk B.desc,nofile 60 " + id.to_string());
  EXPECT_EQ(got, "load remote desc B.desc,nofile failed for err: (NotFound, not found, None)\r\n");
}

vesk_base::File file_of(const std::vector<Bytes>& chunks) {
  vesk_base::FileDescContent desc;
  std::vector<ChunkId> ids;
  for (const Bytes& c : chunks) {
    ids.push_back(*ChunkId::calculate_sync(c));
    desc.len += c.size();
  }
  vesk_base::FileBodyContent body{ids};
  return vesk_base::NamedObjectBuilder<vesk_base::FileDescContent, vesk_base::FileBodyContent>(desc, body).build();
}

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST_F(DebugStubTest, GetFile) {
  DebugStub console = open_console(a_);
  auto b = TestDebugStack::open(2, IpAddr::v4({127, 0, 0, 2}), folder_);
  ASSERT_TRUE(b);
  a_->learn(*b);
  std::vector<Bytes> chunks = {Bytes(5000, 1), Bytes(1, 2), Bytes(3000, 3)};
  Bytes whole;
  for (const Bytes& c : chunks) {
    a_->remote_chunks[*ChunkId::calculate_sync(c)] = c;
    whole.insert(whole.end(), c.begin(), c.end());
  }
  const std::string hex = vesk_base::hex_encode(*file_of(chunks).to_vec());
  const std::string head = "wuq-debug get_file " + b->id().to_string() + " 60 " + hex + " ";
  const std::string done = "start downloading file..\r\nwaitting..\r\ndownload file finish.\r\n";

  EXPECT_EQ(run(console.port(), head + "out"), done);
  EXPECT_EQ(read_file(folder_ / "out"), whole);
  // A longer file already there ends with exactly the file's length.
  write_file("long", Bytes(20000, 9));
  EXPECT_EQ(run(console.port(), head + "long"), done);
  EXPECT_EQ(read_file(folder_ / "long"), whole);

  // An empty file object: nothing is created.
  const std::string empty_hex = vesk_base::hex_encode(*file_of({}).to_vec());
  EXPECT_EQ(run(console.port(), "wuq-debug get_file " + b->id().to_string() + " 0 " + empty_hex + " none"), done);
  EXPECT_FALSE(fs::exists(folder_ / "none"));

  const int downloads = a_->downloads.load();
  struct Case {
    std::string line;
    std::string answer;
  };
  const std::string start = "start downloading file..\r\n";
  const Case cases[] = {
      {head + "../escape", start + "download err: err: (PermissionDenied, path ../escape refused: \"..\" in path, None)\r\n"},
      {head + "/tmp/escape",
       start + "download err: err: (PermissionDenied, path /tmp/escape refused: outside the console folder, None)\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(console.port(), c.line), c.answer) << c.line;
  EXPECT_EQ(a_->downloads.load(), downloads) << "a refused path starts no download";
  EXPECT_FALSE(fs::exists("/tmp/escape"));

  // A folder that does not exist inside the console folder: the open fails, as the writer says.
  std::string got = run(console.port(), head + "nodir/out");
  EXPECT_NE(got.find(" open file failed for "), std::string::npos) << got;
}

// ping between two stacks: the far end's echo on vport 3 answers every probe.
TEST_F(DebugStubTest, PingThroughTheEcho) {
  auto b = TestDebugStack::open(2, IpAddr::v4({127, 0, 0, 2}), folder_);
  ASSERT_TRUE(b);
  ASSERT_TRUE(PingStub::create(b).listen().has_value());
  EXPECT_EQ(PingStub::create(b).listen().error().code(), ZarvyErrorCode::AddrInUse) << "vport 3 is bound once";
  DebugStub console = open_console(a_);
  write_device("B.desc", b->device());
  std::string got = run(console.port(), "wuq-debug ping B.desc 3 5");
  EXPECT_TRUE(std::regex_match(got, std::regex("(send ping\\.\r\nrespose\\. time: [0-9]+\\.[0-9] ms\r\n){3}"))) << got;

  // A device whose stack runs no echo: every probe waits out its timeout.
  auto c = TestDebugStack::open(3, IpAddr::v4({127, 0, 0, 3}), folder_);
  ASSERT_TRUE(c);
  write_device("C.desc", c->device());
  EXPECT_EQ(run(console.port(), "wuq-debug ping C.desc 2 1"), "send ping.\r\ntimeout\r\nsend ping.\r\ntimeout\r\n");
}

Task<ZarvyResult<std::vector<Datagram>>> recv_within(DatagramTunnel& t) {
  co_return co_await vesk_runtime::timeout(std::chrono::seconds(60), debug_internal::recv_batch(t));
}

// A hundred clients of one echo at once, each on its own random vport: every reply goes back
// to its own sender with its own payload and sequence.
TEST_F(DebugStubTest, EchoRepliesGoBackToTheirOwnVport) {
  auto b = TestDebugStack::open(2, IpAddr::v4({127, 0, 0, 2}), folder_);
  ASSERT_TRUE(b);
  a_->learn(*b);
  // b answers from a device it knows, as a does: this is about the vports, not about what a
  // handshake teaches b.
  b->learn(*a_);
  ASSERT_TRUE(PingStub::create(b).listen().has_value());
  auto one = [](std::shared_ptr<TestDebugStack> a, DeviceId remote, uint32_t n) -> Task<ZarvyResult<void>> {
    VESK_CO_TRY(DatagramTunnelGuard guard, a->datagrams().bind(0));
    Bytes payload(1 + n * 13, static_cast<uint8_t>(n));
    DatagramOptions options;
    options.sequence = TempSeq(1000 + n);
    options.create_time = 77 + n;
    VESK_CO_TRY(guard.tunnel().send_to(payload, options, remote, 3));
    for (;;) {
      VESK_CO_TRY(std::vector<Datagram> batch, co_await recv_within(guard.tunnel()));
      for (const Datagram& d : batch) {
        if (d.data != payload || !d.options.sequence || d.options.sequence->value != 1000 + n ||
            d.options.create_time != std::optional<uint64_t>(77 + n) || d.source.vport != 3) {
          co_return ZarvyError(ZarvyErrorCode::Unmatch, "reply " + std::to_string(n) + " is another's");
        }
        co_return ZarvyResult<void>{};
      }
    }
  };
  std::vector<vesk_runtime::JoinHandle<ZarvyResult<void>>> tasks;
  for (uint32_t n = 0; n < 100; ++n) tasks.push_back(vesk_runtime::spawn(one(a_, b->id(), n)));
  for (auto& t : tasks) {
    ZarvyResult<void> r = t.wait();
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
  }
}

// nc's lines over a stream double (the stack's streams are assembled elsewhere).
TEST_F(DebugStubTest, NcLines) {
  DebugStub console = open_console(a_);
  write_device("A.desc", a_->device());
  a_->stream_answer = Bytes{};
  EXPECT_EQ(run(console.port(), "wuq-debug nc A.desc 80"),
            "[0] connecting stream\r\n[0] Connect success, read answer\r\n"
            "[0] Read answer success, len=0 content=\"\"\r\n"
            "[0] Read data success, len=11 content=\"hello world\"\r\n[0] Ok: stream connected\r\n");

  const std::string answer = "a\"b\\c\r\n\t\x01\xff";  // a byte that is not UTF-8 shows as U+FFFD
  a_->stream_answer = Bytes(answer.begin(), answer.end());
  std::string got = run(console.port(), "wuq-debug nc A.desc 80 1 3");
  EXPECT_EQ(a_->streams.load(), 4) << "each task opens its own stream";
  for (int n = 0; n < 3; ++n) {
    const std::string tag = "[" + std::to_string(n) + "] ";
    EXPECT_NE(got.find(tag + "Read answer success, len=10 content=\"a\\\"b\\\\c\\r\\n\\t\\u{1}\xEF\xBF\xBD\"\r\n"), std::string::npos)
        << got;
    EXPECT_NE(got.find(tag + "start bench size=1MB\r\n"), std::string::npos) << got;
    EXPECT_TRUE(std::regex_search(got, std::regex("\\[" + std::to_string(n) +
                                                  "\\] bench over\\. cost=[0-9]+\\.[0-9]{3}s len=1024KB "
                                                  "speed=[0-9]+\\.[0-9]KB/s\r\n")))
        << got;
  }
  EXPECT_EQ(a_->stream_bytes.load(), 4u * 11 + 3u * 1024 * 1024) << "\"hello world\" on each stream, 1 MiB on each bench";
}

// The console opens only where its settings say, and only on loopback unless allowed outright.
TEST_F(DebugStubTest, OpenRefusesHostsItMayNotServeAndTakenPorts) {
  DebugStub first = open_console(a_);
  struct Case {
    std::string host;
    bool allow_any;
    uint16_t port;
    std::optional<ZarvyErrorCode> error;
  };
  const Case cases[] = {
      {"localhost", false, 0, ZarvyErrorCode::InvalidParam},  // a name, not a dotted address
      {"127.1", false, 0, ZarvyErrorCode::InvalidParam},
      {"::1", false, 0, ZarvyErrorCode::InvalidParam},
      {"0.0.0.0", false, 0, ZarvyErrorCode::PermissionDenied},
      {"192.0.2.1", false, 0, ZarvyErrorCode::PermissionDenied},
      {"127.0.0.1", false, first.port(), ZarvyErrorCode::AddrInUse},
      {"127.0.0.9", false, 0, std::nullopt},
      {"0.0.0.0", true, 0, std::nullopt},  // the explicit unsafe setting
  };
  for (const Case& c : cases) {
    auto s = TestDebugStack::open(2, IpAddr::v4({127, 0, 0, 2}), folder_);
    ASSERT_TRUE(s);
    StackConfig& config = s->mut_config();
    config.debug->host = c.host;
    config.debug->allow_any_address = c.allow_any;
    config.debug->port = c.port;
    auto opened = vesk_runtime::block_on(DebugStub::open(s, s->store));
    if (c.error) {
      ASSERT_FALSE(opened.has_value()) << c.host;
      EXPECT_EQ(opened.error().code(), *c.error) << c.host << ": " << opened.error().to_string();
    } else {
      EXPECT_TRUE(opened.has_value()) << c.host << ": " << opened.error().to_string();
    }
  }
}

// The console never keeps its stack alive; a line that arrives after the stack is gone is
// answered, and the console goes on accepting.
TEST_F(DebugStubTest, ALineAfterTheStackIsGone) {
  DebugStub console = open_console(a_);
  a_.reset();
  EXPECT_EQ(run(console.port(), "wuq-debug test"), "stack is gone\r\n");
  EXPECT_EQ(run(console.port(), "wuq-debug test"), "stack is gone\r\n");
}

// bench_datagram through the echo: sizes past one datagram come back whole (fragmented on the
// way), each checked by its digest, with the options the sizes choose.
TEST_F(DebugStubTest, BenchDatagramCountsWholeReplies) {
  auto b = TestDebugStack::open(2, IpAddr::v4({127, 0, 0, 2}), folder_);
  ASSERT_TRUE(b);
  ASSERT_TRUE(PingStub::create(b).listen().has_value());
  DebugStubLimits limits;
  limits.bench_datagram_end = 3001;
  DebugStub console = open_console(a_, limits);
  write_device("B.desc", b->device());
  for (const char* plaintext : {"0", "3"}) {
    std::string got = run(console.port(), std::string("wuq-debug bench_datagram B.desc ") + plaintext + " 10");
    const std::string flag = plaintext[0] == '0' ? "false" : "true";
    EXPECT_EQ(got.rfind("bench_datagram: plaintext:" + flag + " timeout:10s from:1 to:3001\r\nsend data.\r\n", 0), 0u)
        << got.substr(0, 200);
    EXPECT_TRUE(std::regex_search(got, std::regex("respose: plaintext: " + flag +
                                                  " time: [0-9]+\\.[0-9] ms, success 3000/3000, fail 0\r\n$")))
        << got.substr(got.size() > 300 ? got.size() - 300 : 0);
    EXPECT_EQ(got.find("timeout\r\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace vesk_wuq::debug
