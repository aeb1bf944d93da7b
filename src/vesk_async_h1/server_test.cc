#include "vesk_async_h1/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <optional>

#include <fstream>
#include <sstream>
#include <thread>

#include "vesk_base/base/log.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_async_h1/io/tcp_stream.h"
#include "vesk_async_h1/testing/loopback.h"
#include "vesk_async_h1/testing/run.h"
#include "vesk_async_h1/testing/test_stream.h"
#include "vesk_runtime/runtime.h"

namespace vesk_async_h1 {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::RawClient;

// Answers with the method, the path and, when asked by x-read, the body it read.
Task<Response> echo(Request req) {
  std::string text = std::string(method_name(req.method)) + " " + req.url.path();
  if (req.headers.contains("x-read")) {
    auto body = co_await req.body.read_string(1 << 20);
    text += " " + (body ? *body : "<error " + body.error().msg() + ">");
  }
  Response res(200);
  if (req.headers.contains("x-close")) res.headers.insert("connection", "close");
  res.headers.insert("date", "d");
  res.set_body(Body::from_string(text));
  co_return res;
}

std::string ok_answer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\ndate: d\r\n\r\n" + body;
}

// An answer held in memory that the socket cannot take at once: what the first write left is
// sent as the client drains it, in order, and the connection serves on.
TEST(Server, InMemoryAnswerLargerThanTheSocketTakesArrivesWhole) {
  std::string big(16 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + (i * 7919) % 26);
  LoopbackServer server([&big](Request req) -> Task<Response> {
    Response res(200);
    res.headers.insert("date", "d");
    res.set_body(Body::from_string(req.url.path() == "/big" ? big : "small"));
    co_return res;
  });
  RawClient c(server.port(), 30000);
  c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string expected = ok_answer(big) + ok_answer("small");
  std::string got = c.recv_at_least(expected.size());
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the answers' bytes differ";
}

// Small answers written at once while the client reads nothing: once the socket is full, each
// write takes part of an answer and what it left must follow it, whole and in order, before
// the next answer.
TEST(Server, SmallAnswersOverAFullSocketArriveWholeAndInOrder) {
  LoopbackServer server([](Request req) -> Task<Response> {
    Response res(200);
    res.headers.insert("date", "d");
    std::string path = req.url.path();
    res.set_body(Body::from_string(path + std::string(30000 - path.size(), char('a' + path.size() % 26))));
    co_return res;
  });
  RawClient c(server.port(), 30000);
  std::string requests, expected;
  for (int i = 0; i < 300; ++i) {
    std::string path = "/" + std::to_string(i);
    requests += "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    expected += ok_answer(path + std::string(30000 - path.size(), char('a' + path.size() % 26)));
  }
  c.send(requests);
  // Nothing is read until the server has filled the socket.
  std::this_thread::sleep_for(100ms);
  std::string got = c.recv_at_least(expected.size());
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the answers' bytes differ";
}

// The next request arrives while the handler of the last one waits on something else: the
// connection must still see it, though nothing waited on the socket when it came.
TEST(Server, RequestArrivingWhileTheHandlerWaitsIsServed) {
  std::atomic<int> started{0};
  std::atomic<bool> go{false};
  LoopbackServer server([&](Request req) -> Task<Response> {
    started.fetch_add(1);
    // Waits, away from the socket, until the client has sent the next request.
    while (req.url.path() == "/slow" && !go.load()) co_await vesk_runtime::sleep(1ms);
    Response res(200);
    res.headers.insert("date", "d");
    res.set_body(Body::from_string(req.url.path()));
    co_return res;
  });
  RawClient c(server.port());
  c.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 10000 && started.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(started.load(), 1);
  c.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  // Give the server's reactor its chance to see the arrival while the handler still waits.
  std::this_thread::sleep_for(20ms);
  go = true;
  std::string expected = ok_answer("/slow") + ok_answer("/next");
  EXPECT_EQ(c.recv_at_least(expected.size()), expected);
}

TEST(Server, KeepAliveAndClose) {
  LoopbackServer server(echo);
  RawClient c(server.port());
  c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.recv_at_least(ok_answer("GET /a").size()), ok_answer("GET /a"));
  c.send("GET /b HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, close\r\n\r\n");
  EXPECT_EQ(c.recv_at_least(ok_answer("GET /b").size()), ok_answer("GET /b"));
  c.send("HEAD /c HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.recv_at_least(1), "HTTP/1.1 200 OK\r\ncontent-length: 7\r\ndate: d\r\n\r\n");
  c.send("GET /d HTTP/1.1\r\nHost: x\r\nConnection: Close\r\n\r\n");
  std::string rest;
  EXPECT_TRUE(c.wait_closed(&rest));
  EXPECT_EQ(rest, ok_answer("GET /d"));

  RawClient h(server.port());
  h.send("GET /e HTTP/1.1\r\nHost: x\r\nx-close: 1\r\n\r\n");
  rest.clear();
  EXPECT_TRUE(h.wait_closed(&rest));
  EXPECT_EQ(rest, "HTTP/1.1 200 OK\r\nconnection: close\r\ncontent-length: 6\r\ndate: d\r\n\r\nGET /e");
}

TEST(Server, RefusedHeadsCloseWithoutAnswer) {
  LoopbackServer server(echo);
  std::string many = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 129; ++i) many += "h" + std::to_string(i) + ": v\r\n";
  for (std::string head : {std::string("GET / HTTP/1.0\r\nHost: x\r\n\r\n"),
                           "GET / HTTP/1.1\r\nHost: x\r\nx: " + std::string(8200, 'v') + "\r\n\r\n", many + "\r\n"}) {
    RawClient c(server.port());
    c.send(head);
    std::string rest;
    EXPECT_TRUE(c.wait_closed(&rest));
    EXPECT_EQ(rest, "");
  }
}

// A request whose length two readers could take differently gets 400 and the connection ends:
// what follows it is never read as a request. The same length repeated is that length.
TEST(Server, DisagreeingContentLengthsEndTheConnectionAfter400) {
  LoopbackServer server(echo);
  const std::string bad = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  const std::string next = "GET /check HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const char* lengths : {"Content-Length: 42\r\nContent-Length: 2\r\n", "Content-Length: 2, 42\r\n",
                              "Content-Length: 2\r\nContent-Length: 2, 3\r\n"}) {
    RawClient c(server.port());
    c.send("POST /a HTTP/1.1\r\nHost: x\r\nx-read: 1\r\n" + std::string(lengths) + "\r\nhi" + next);
    std::string rest;
    EXPECT_TRUE(c.wait_closed(&rest)) << lengths;
    EXPECT_EQ(rest, bad) << lengths;
  }
  for (const char* lengths : {"Content-Length: 2\r\nContent-Length: 2\r\n", "Content-Length: 2, 2\r\n"}) {
    RawClient c(server.port());
    c.send("POST /a HTTP/1.1\r\nHost: x\r\nx-read: 1\r\n" + std::string(lengths) + "\r\nhi" + next);
    const std::string both = ok_answer("POST /a hi") + ok_answer("GET /check");
    EXPECT_EQ(c.recv_at_least(both.size()), both) << lengths;
  }
}

// Lines ended by a bare LF are read as lines, up to the empty line that ends the head, and the
// request is answered at once rather than after the head time-out.
TEST(Server, HeadOfBareLineFeedsIsServed) {
  LoopbackServer server(echo);  // its head time-out, 60 s, is far beyond the client's wait
  for (std::vector<std::string> pieces : {std::vector<std::string>{"GET /lf HTTP/1.1\nHost: x\n\n"},
                                          {"GET /lf HTTP/1.1\nHost: x\n\r\n"},
                                          {"GET /lf HTTP/1.1\n", "Host: x\n", "\n"}}) {
    RawClient c(server.port(), 10000);
    for (const std::string& p : pieces) {
      c.send(p);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // pieces apart: the line-wise reader
    }
    EXPECT_EQ(c.recv_at_least(ok_answer("GET /lf").size()), ok_answer("GET /lf")) << pieces[0];
  }
}

TEST(Server, UnreadBodyIsDiscardedAndTheConnectionServesOn) {
  vesk_base::log::ScopedCapture cap;
  LoopbackServer server(echo);
  RawClient c(server.port());
  c.send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + std::string(1048576, 'b'));
  EXPECT_EQ(c.recv_at_least(ok_answer("POST /big").size()), ok_answer("POST /big"));
  c.send("POST /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(c.recv_at_least(ok_answer("POST /chunked").size()), ok_answer("POST /chunked"));
  c.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.recv_at_least(ok_answer("GET /next").size()), ok_answer("GET /next"));
  auto traces = cap.sink().messages(vesk_base::log::Level::Trace, "vesk_async_h1::server");
  EXPECT_NE(std::find(traces.begin(), traces.end(), "discarded 1048576 unread request body bytes"), traces.end());
}

// A body the handler refused is discarded only up to a bound: a client that goes on sending (a
// large declared length, a chunk of 2^64-1 bytes) or stops sending is cut off after its answer.
TEST(Server, RefusedBodyIsCutOffAfterABoundedDiscard) {
  ServerOptions opts;
  opts.body_discard_timeout = 300ms;
  LoopbackServer server([](Request) -> Task<Response> {
    Response res(413);
    res.headers.insert("date", "d");
    co_return res;
  }, opts);
  const std::string refused = "HTTP/1.1 413 Payload Too Large\r\ncontent-length: 0\r\ndate: d\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    bool endless;  // the client goes on sending; otherwise it falls silent after a little
  };
  const Case cases[] = {
      {"declared length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 52428800\r\n\r\n", true},
      {"chunk of 2^64-1", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n", true},
      {"silent after a little", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 52428800\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    RawClient client(server.port(), 10000);
    int small = 65536;
    ::setsockopt(client.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    client.send(c.head);
    std::atomic<size_t> sent{0};
    std::thread sender([&] {
      const std::string block(65536, 'b');
      size_t limit = c.endless ? size_t{52428800} : size_t{1000};
      while (sent < limit) {
        ssize_t n = ::send(client.fd(), block.data(), std::min(block.size(), limit - sent), MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += size_t(n);
      }
    });
    std::string got;
    bool closed = client.wait_closed(&got);
    ::shutdown(client.fd(), SHUT_RDWR);  // ends the sender should the server not have
    sender.join();
    EXPECT_TRUE(closed) << c.name;
    EXPECT_EQ(got, refused) << c.name;
    // Up to 1 MiB discarded, plus what the two sockets' buffers held.
    if (c.endless) {
      EXPECT_LT(sent.load(), size_t{16} << 20) << c.name;
    }
  }
}

// An answer that closes the connection is followed by its end at once: the rest of the body is
// not waited for (the discard's bounds, set far off here, do not apply), only briefly drained.
TEST(Server, AnAnswerThatClosesEndsTheConnectionAtOnce) {
  ServerOptions opts;
  opts.body_discard_timeout = std::chrono::minutes(10);
  LoopbackServer server([](Request) -> Task<Response> {
    Response res(413);
    res.headers.insert("date", "d");
    res.headers.insert("connection", "close");
    co_return res;
  }, opts);
  const std::string refused =
      "HTTP/1.1 413 Payload Too Large\r\nconnection: close\r\ncontent-length: 0\r\ndate: d\r\n\r\n";
  for (const char* framing :
       {"Content-Length: 52428800\r\n\r\n", "Transfer-Encoding: chunked\r\n\r\n100000\r\n"}) {
    SCOPED_TRACE(framing);
    RawClient client(server.port(), 30000);
    client.send(std::string("POST / HTTP/1.1\r\nHost: x\r\n") + framing + std::string(1000, 'b'));
    std::string got;
    EXPECT_TRUE(client.wait_closed(&got));
    EXPECT_EQ(got, refused);
  }
}

TEST(Server, ContinueIsSentOnlyWhenTheHandlerReadsTheBody) {
  LoopbackServer server(echo);
  RawClient c(server.port());
  c.send("POST /r HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nx-read: 1\r\nContent-Length: 3\r\n\r\n");
  EXPECT_EQ(c.recv_at_least(25), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("abc");
  EXPECT_EQ(c.recv_at_least(ok_answer("POST /r abc").size()), ok_answer("POST /r abc"));

  c.send("POST /n HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  EXPECT_EQ(c.recv_at_least(ok_answer("POST /n").size()), ok_answer("POST /n"));
  c.send("abc");  // discarded after the answer
  c.send("POST /c HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nx-read: 1\r\nContent-Length: 1\r\n\r\nz");
  EXPECT_EQ(c.recv_at_least(ok_answer("POST /c z").size()), ok_answer("POST /c z"));
}

TEST(Server, SilentClientIsDroppedAtTheHeadTimeout) {
  ServerOptions opts;
  opts.head_read_timeout = 300ms;
  LoopbackServer server(echo, opts);
  RawClient idle(server.port());
  auto start = std::chrono::steady_clock::now();
  std::string rest;
  EXPECT_TRUE(idle.wait_closed(&rest));
  EXPECT_EQ(rest, "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

  RawClient slow(server.port());  // half a head, then silence
  slow.send("GET / HTTP/1.1\r\nHo");
  EXPECT_TRUE(slow.wait_closed(&rest));
}

// One connection served by accept_with_opts on a worker, watched the way a listener watches
// its connections; the test holds the client's end.
class WatchedConnection {
 public:
  struct Watch final : IdleWatch {
    std::atomic<int> idles{0};
    void idle() noexcept override { ++idles; }
    bool busy() noexcept override { return true; }
  };

  WatchedConnection() {
    uint16_t port = 0;
    vesk_base::UniqueFd listener = testing::bind_loopback(port, 1);
    client = std::make_unique<RawClient>(port);
    accepted_ = vesk_base::UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_GE(accepted_.get(), 0);
  }
  // Starts serving; each request handled notes how often the connection had turned idle.
  void serve() {
    vesk_runtime::Executor ex = vesk_runtime::next_executor();
    WorkerSocket socket(ex);
    socket.assign(boost::asio::ip::tcp::v4(), accepted_.release());
    RequestHandler handler = [this](Request&& req) {
      idles_when_handled = watch.idles.load();
      return echo(std::move(req));
    };
    served_ = vesk_runtime::spawn_on(ex, accept_with_opts(make_tcp_stream(std::move(socket)), std::move(handler), {}, &watch));
  }
  bool ended_cleanly() { return served_->wait().has_value(); }

  std::unique_ptr<RawClient> client;
  Watch watch;
  std::atomic<int> idles_when_handled{-1};

 private:
  vesk_base::UniqueFd accepted_;
  std::optional<vesk_runtime::JoinHandle<HttpResult<void>>> served_;
};

// A new client's head that came with it is read before the connection counts as idle: a
// listener at its cap takes idle connections to admit new ones, and must never take one whose
// request waits unread in the socket.
TEST(Server, HeadThatCameWithTheClientIsReadBeforeTheConnectionCountsIdle) {
  WatchedConnection w;
  w.client->send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  w.serve();
  EXPECT_EQ(w.client->recv_at_least(ok_answer("GET /a").size()), ok_answer("GET /a"));
  EXPECT_EQ(w.idles_when_handled.load(), 0);
  ::shutdown(w.client->fd(), SHUT_WR);
  EXPECT_TRUE(w.ended_cleanly());
}

// A client that sends nothing at first is idle, waiting for something to read (it holds no read
// buffer meanwhile): its head when it comes is served, and one that leaves without a byte ends
// the connection quietly.
TEST(Server, ClientSilentAtFirstIsServedWhenItsHeadComes) {
  for (bool sends : {true, false}) {
    SCOPED_TRACE(sends ? "sends after a while" : "leaves silently");
    WatchedConnection w;
    w.serve();
    ASSERT_TRUE(vesk_base::testing::eventually([&] { return w.watch.idles.load() == 1; }));
    if (sends) {
      w.client->send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(w.client->recv_at_least(ok_answer("GET /b").size()), ok_answer("GET /b"));
      EXPECT_EQ(w.idles_when_handled.load(), 1);
    }
    ::shutdown(w.client->fd(), SHUT_WR);
    EXPECT_TRUE(w.ended_cleanly());
  }
}

// The deadline of each head counts from that head's start: a time-out armed for an earlier
// head must not cut a later one short, and a connection gone silent still ends.
TEST(Server, HeadTimeOutRestartsWithEachHead) {
  ServerOptions opts;
  // Each pause leaves 1.8 s of the deadline to spare, so a loaded machine does not cut a head.
  opts.head_read_timeout = 3s;
  LoopbackServer server(echo, opts);
  RawClient c(server.port(), 30000);
  auto start = std::chrono::steady_clock::now();
  for (const char* path : {"/1", "/2", "/3"}) {
    c.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.recv_at_least(ok_answer(std::string("GET ") + path).size()), ok_answer(std::string("GET ") + path));
    std::this_thread::sleep_for(1200ms);  // 3.6 s in all: past the first head's deadline
  }
  EXPECT_TRUE(c.wait_closed());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);  // two pauses, then the last deadline
}

// Head and in-memory body leave in a single write, so that a small answer is one segment.
TEST(Server, InMemoryAnswerIsOneWrite) {
  struct Case {
    const char* request;
    std::string answer;
  };
  const std::string get = ok_answer("GET /a");
  const std::string head = ok_answer("HEAD /a");
  const std::string head_only = head.substr(0, head.size() - 7);
  for (const Case& c : {Case{"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", get},
                        Case{"HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n", head_only}}) {
    auto s = std::make_shared<testing::ScriptedStream>(std::vector<std::string>{c.request});
    auto r = testing::run([](std::shared_ptr<testing::ScriptedStream> s) -> Task<HttpResult<ConnectionDisposition>> {
      Server server(s, echo, ServerOptions{});
      co_return co_await server.accept_one();
    }(s));
    ASSERT_TRUE(r.has_value()) << c.request;
    EXPECT_EQ(s->written(), c.answer) << c.request;
    EXPECT_EQ(s->writes(), 1u) << c.request;
  }
}

TEST(Server, UpgradeHandsTheConnectionOver) {
  auto handed = std::make_shared<std::atomic<bool>>(false);
  LoopbackServer server([handed](Request req) -> Task<Response> {
    Response res(req.url.path() == "/up" ? 101 : 200);
    res.headers.insert("date", "d");
    res.upgrade = [handed](std::shared_ptr<AsyncStream> conn) {
      handed->store(true);
      conn->shutdown();
    };
    co_return res;
  });
  RawClient c(server.port());
  c.send("GET /no HTTP/1.1\r\nHost: x\r\nUpgrade: ws\r\nConnection: Upgrade\r\n\r\n");
  EXPECT_EQ(c.recv_at_least(1), "HTTP/1.1 200 OK\r\ncontent-length: 0\r\ndate: d\r\n\r\n");
  EXPECT_FALSE(handed->load());
  c.send("GET /up HTTP/1.1\r\nHost: x\r\nUpgrade: ws\r\nConnection: keep-alive, Upgrade\r\n\r\n");
  std::string rest;
  EXPECT_TRUE(c.wait_closed(&rest));
  EXPECT_EQ(rest, "HTTP/1.1 101 Switching Protocols\r\ndate: d\r\n\r\n");
  EXPECT_TRUE(handed->load());
}

// curl, a client we did not write, against our server.
TEST(ServerInterop, Curl) {
  LoopbackServer server(echo);
  std::string dir = testing::make_temp_dir();
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  {
    std::ofstream(dir + "/up.bin") << std::string(200000, 'u');
  }
  // Two requests over one kept-alive connection, a 100-continue upload and a chunked upload.
  std::string cmd = "curl -sS --http1.1 -o " + dir + "/a " + base + "/one -o " + dir + "/b " + base +
                    "/two -w '%{num_connects}\\n' > " + dir + "/connects && " +
                    "curl -sS --http1.1 -H 'x-read: 1' -H 'Expect: 100-continue' --data-binary @" + dir +
                    "/up.bin " + base + "/expect -o " + dir + "/c && " +
                    "curl -sS --http1.1 -H 'x-read: 1' -H 'Transfer-Encoding: chunked' --data-binary @" + dir +
                    "/up.bin " + base + "/chunk -o " + dir + "/d";
  ASSERT_EQ(testing::shell(cmd), 0);
  auto slurp = [&](const std::string& f) {
    std::ifstream in(dir + "/" + f);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  EXPECT_EQ(slurp("a"), "GET /one");
  EXPECT_EQ(slurp("b"), "GET /two");
  EXPECT_EQ(slurp("connects"), "1\n0\n");
  EXPECT_EQ(slurp("c"), "POST /expect " + std::string(200000, 'u'));
  EXPECT_EQ(slurp("d"), "POST /chunk " + std::string(200000, 'u'));
  // HTTP/1.0 gets no answer: curl sees an empty reply.
  EXPECT_NE(testing::shell("curl -sS --http1.0 " + base + "/old -o /dev/null 2>/dev/null"), 0);
  testing::shell("rm -rf '" + dir + "'");
}

}  // namespace
}  // namespace vesk_async_h1
