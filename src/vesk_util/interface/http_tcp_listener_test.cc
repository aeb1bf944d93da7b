// The server frame over real loopback sockets, driven by our own HTTP/1.1 client and by curl.
#include "vesk_util/interface/http_tcp_listener.h"

// g++ 12 flags Boost.Asio's coroutine frame allocator as a mismatched new/delete pair: a false
// positive on every awaitable (the build sets the same for vesk_async_h1).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "vesk_async_h1/client.h"
#include "vesk_async_h1/io/tcp_stream.h"
#include "vesk_base/base/log.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_base/testing/isolated.h"
#include "vesk_base/testing/resident.h"
#include "vesk_util/util/process_util.h"

namespace vesk_util {
namespace {

using vesk_async_h1::Body;
using vesk_async_h1::Url;
using vesk_base::SocketAddr;
using vesk_base::log::Level;
constexpr std::string_view kTarget = "vesk_util::interface::http_tcp_listener";

Task<Response> text(std::string body) {
  Response r(200);
  r.set_body(Body::from_string(std::move(body)));
  co_return r;
}

HttpServer make_server() {
  RoutingServer s = HttpServer::new_server();
  s.at(Method::Get, "/hello", [](HttpRequest) { return text("hi"); });
  s.at(Method::Post, "/hello", [](HttpRequest) { return text("posted"); });
  s.at(Method::Get, "/remote", [](HttpRequest r) {
    const auto* v = r.req.headers.get_all("vesk-remote-device");
    return text(v ? std::to_string(v->size()) + ":" + v->front() : "none");
  });
  s.at(Method::Get, "/item/:id", [](HttpRequest r) { return text("param " + std::string(r.param("id"))); });
  s.at(Method::Get, "/item/special", [](HttpRequest) { return text("literal"); });
  s.at(Method::Options, "/opt", [](HttpRequest) { return text("route saw options"); });
  return HttpServer(std::move(s));
}

struct Reply {
  uint16_t status = 0;
  vesk_async_h1::Headers headers;
  std::string body;
};

Task<ZarvyResult<Reply>> fetch(SocketAddr at, Method m, std::string path,
                               std::vector<std::pair<std::string, std::string>> headers) {
  std::string ip = at.ip().to_string();
  auto connecting = vesk_async_h1::connect_tcp(ip, at.port());
  VESK_CO_TRY(auto stream, co_await std::move(connecting));
  std::string host = at.is_ipv6() ? "[" + at.ip().to_string() + "]" : at.ip().to_string();
  Request req(m, *Url::parse("http://" + host + ":" + std::to_string(at.port()) + path));
  for (auto& [k, v] : headers) req.headers.append(k, v);
  auto exchange = vesk_async_h1::client::connect(stream, std::move(req));
  auto res = co_await std::move(exchange);
  if (!res) co_return res.error().into_zarvy();
  Reply r{res->status, res->headers, ""};
  auto reading = res->body.read_string(1 << 20);
  VESK_CO_TRY(r.body, co_await std::move(reading));
  co_return r;
}

Reply get(SocketAddr at, Method m, std::string path, std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto r = vesk_runtime::block_on(fetch(at, m, std::move(path), std::move(headers)));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r ? *r : Reply{};
}

std::unique_ptr<HttpTcpListener> start(const char* addr, HttpServer server, HttpListenerOptions o = {}) {
  auto l = std::make_unique<HttpTcpListener>(*SocketAddr::parse(addr), std::move(server), o);
  auto r = vesk_runtime::block_on(l->start());
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return l;
}

struct CurlResult {
  int code = -1;
  std::string out;
};

CurlResult curl(std::vector<std::string> args) {
  auto out = std::filesystem::temp_directory_path() / ("vesk_curl_" + std::to_string(::getpid()) + "_" +
                                                        std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id())));
  std::filesystem::remove(out);
  args.insert(args.begin(), {"-s", "-i", "--max-time", "10"});
  auto child = spawn_process({.program = "/usr/bin/curl", .args = args, .output_file = out});
  CurlResult r;
  if (!child) return r;
  auto st = child->wait();
  r.code = st && st->code ? *st->code : -1;
  std::ifstream f(out);
  std::stringstream ss;
  ss << f.rdbuf();
  r.out = ss.str();
  std::filesystem::remove(out);
  return r;
}

std::string url(const HttpTcpListener& l, const std::string& path) {
  SocketAddr a = l.local_addr();
  std::string host = a.is_ipv6() ? "[" + a.ip().to_string() + "]" : a.ip().to_string();
  return "http://" + host + ":" + std::to_string(a.port()) + path;
}

TEST(HttpTcpListenerTest, RoutesAndCorsOverBothLoopbacks) {
  vesk_base::log::ScopedCapture cap;
  HttpServer server = make_server();
  auto v4 = start("127.0.0.1:0", server);
  auto v6 = start("[::1]:0", server);
  ASSERT_NE(v4->local_addr().port(), 0);
  auto updates = cap.sink().messages(Level::Info, kTarget);
  EXPECT_NE(std::find(updates.begin(), updates.end(),
                      "will update tcp listener local addr: 127.0.0.1:0 -> " + v4->local_addr().to_string()),
            updates.end());

  for (auto* l : {v4.get(), v6.get()}) {
    SocketAddr at = l->local_addr();
    std::string me = at.ip().to_string();
    struct Case {
      Method m;
      std::string path;
      std::vector<std::pair<std::string, std::string>> headers;
      uint16_t status;
      std::string body;
    };
    const Case cases[] = {
        {Method::Get, "/hello", {}, 200, "hi"},
        {Method::Post, "/hello", {}, 200, "posted"},
        {Method::Get, "/nowhere", {}, 404, ""},
        {Method::Post, "/item/x", {}, 405, ""},
        {Method::Get, "/item/7", {}, 200, "param 7"},
        {Method::Get, "/item/special", {}, 200, "literal"},
        {Method::Get, "/item/7/more", {}, 404, ""},
        {Method::Get, "/remote", {{"vesk-remote-device", "6.6.6.6"}, {"Vesk-Remote-Device", "7.7.7.7"}}, 200, "1:" + me},
        {Method::Options, "/opt", {}, 200, "route saw options"},
    };
    for (const auto& c : cases) {
      Reply r = get(at, c.m, c.path, c.headers);
      EXPECT_EQ(r.status, c.status) << c.path;
      EXPECT_EQ(r.body, c.body) << c.path;
      EXPECT_FALSE(r.headers.contains("access-control-allow-origin")) << "no origin, no CORS: " << c.path;
    }

    Reply pre = get(at, Method::Options, "/opt", {{"Origin", "http://page.example"}});
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.body, "");
    const std::pair<const char*, std::string> want[] = {
        {"access-control-allow-origin", "http://page.example"}, {"access-control-allow-methods", "GET, POST, OPTIONS"},
        {"access-control-allow-headers", "*"},                  {"access-control-max-age", "86400"},
        {"access-control-allow-credentials", "true"},           {"access-control-expose-headers", "*"}};
    for (auto& [k, v] : want) {
      ASSERT_NE(pre.headers.first(k), nullptr) << k;
      EXPECT_EQ(*pre.headers.first(k), v) << k;
    }

    Reply simple = get(at, Method::Get, "/hello", {{"Origin", "http://page.example"}});
    EXPECT_EQ(simple.body, "hi");
    EXPECT_EQ(*simple.headers.first("access-control-allow-origin"), "*");
    EXPECT_EQ(*simple.headers.first("access-control-allow-credentials"), "true");
    EXPECT_EQ(*simple.headers.first("access-control-expose-headers"), "*");
  }
}

TEST(HttpTcpListenerTest, CurlAsClient) {
  auto l = start("127.0.0.1:0", make_server());
  auto v6 = start("[::1]:0", make_server());

  CurlResult spoof = curl({"-H", "vesk-remote-device: 1.2.3.4", url(*l, "/remote")});
  EXPECT_EQ(spoof.code, 0);
  EXPECT_TRUE(spoof.out.starts_with("HTTP/1.1 200")) << spoof.out;
  EXPECT_TRUE(spoof.out.ends_with("\r\n\r\n1:127.0.0.1")) << spoof.out;

  CurlResult six = curl({url(*v6, "/remote")});
  EXPECT_TRUE(six.out.ends_with("\r\n\r\n1:::1")) << six.out;

  CurlResult pre = curl({"-X", "OPTIONS", "-H", "Origin: http://a.example", "-H", "Access-Control-Request-Method: POST",
                         url(*l, "/hello")});
  EXPECT_TRUE(pre.out.starts_with("HTTP/1.1 200")) << pre.out;
  EXPECT_NE(pre.out.find("access-control-allow-origin: http://a.example\r\n"), std::string::npos) << pre.out;
  EXPECT_NE(pre.out.find("access-control-max-age: 86400\r\n"), std::string::npos) << pre.out;

  CurlResult two = curl({url(*l, "/hello"), url(*l, "/nowhere")});  // one kept-alive connection
  EXPECT_NE(two.out.find("HTTP/1.1 200"), std::string::npos) << two.out;
  EXPECT_NE(two.out.find("HTTP/1.1 404"), std::string::npos) << two.out;

  CurlResult wrong = curl({"-X", "POST", url(*l, "/remote")});
  EXPECT_TRUE(wrong.out.starts_with("HTTP/1.1 405")) << wrong.out;
}

TEST(HttpTcpListenerTest, BindFailureAndBadHeadsAndQuietLog) {
  vesk_base::log::ScopedCapture cap;
  auto l = start("127.0.0.1:0", make_server());
  HttpTcpListener taken(l->local_addr(), make_server());
  auto r = vesk_runtime::block_on(taken.start());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), vesk_base::ZarvyErrorCode::Unknown);
  EXPECT_TRUE(r.error().msg().starts_with("tcp listener bind addr failed! addr=" + l->local_addr().to_string() + ", err="));

  // Request lines are logged without their query: tokens travel there.
  EXPECT_EQ(get(l->local_addr(), Method::Get, "/hello?access_token=s3cret").body, "hi");
  auto infos = cap.sink().messages(Level::Info, kTarget);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "recv tcp http request: GET /hello, len=Some(0)"), infos.end());
  for (const auto& rec : cap.sink().records()) EXPECT_EQ(rec.message.find("s3cret"), std::string::npos) << rec.message;

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(l->local_addr().port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const char junk[] = "NOT A REQUEST\r\n\r\n";
  ASSERT_EQ(::write(fd, junk, sizeof junk - 1), static_cast<ssize_t>(sizeof junk - 1));
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
  EXPECT_TRUE(vesk_base::testing::eventually([&] {
    for (const auto& m : cap.sink().messages(Level::Warn, kTarget)) {
      if (m.starts_with("accept error, addr=http://")) return true;
    }
    return false;
  }));
  // The listener goes on serving.
  EXPECT_EQ(get(l->local_addr(), Method::Get, "/hello").body, "hi");
}

// From `from` (an address of 127.0.0.0/8) when given.
int connect_raw(const HttpTcpListener& l, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, from, &src.sin_addr), 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(l.local_addr().port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void send_raw(int fd, std::string_view bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Reads until the peer closes (true) or the receive time-out (false); `got` gets the bytes.
bool closed_by_peer(int fd, std::string* got = nullptr) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    if (got) got->append(buf, size_t(n));
  }
}

using vesk_base::testing::eventually;

size_t open_descriptors() {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

using vesk_base::testing::resident_kib;

// Reads the start of an answer on `fd`: whether it is a 200.
bool answered_ok(int fd) {
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf);
  return n > 0 && std::string_view(buf, size_t(n)).starts_with("HTTP/1.1 200");
}

// At the cap the connection waiting longest is closed to admit a new client: idle, or in the
// middle of a head that began before the others waited; one inside a request is never taken,
// so while all are inside requests the newcomer waits.
TEST(HttpTcpListenerTest, AtTheCapTheOldestIdleConnectionMakesRoom) {
  auto l = start("127.0.0.1:0", make_server(), HttpListenerOptions{.max_connections = 2});
  int oldest = connect_raw(*l);
  ASSERT_TRUE(eventually([&] { return l->active_connections() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(40));  // past the coarse clock's tick
  int mid = connect_raw(*l);
  send_raw(mid, "GET /hello HTTP/1.1\r\nHo");
  ASSERT_TRUE(eventually([&] { return l->active_connections() == 2; })) << l->active_connections();

  CurlResult third = curl({url(*l, "/hello")});
  EXPECT_TRUE(third.out.starts_with("HTTP/1.1 200")) << third.out;
  std::string got;
  EXPECT_TRUE(closed_by_peer(oldest, &got));
  EXPECT_EQ(got, "");
  send_raw(mid, "st: x\r\n\r\n");
  EXPECT_TRUE(answered_ok(mid)) << "the younger one was kept";

  // A slot held by a head in progress goes to the next client: the head is closed unanswered.
  auto one = start("127.0.0.1:0", make_server(), HttpListenerOptions{.max_connections = 1});
  int slow = connect_raw(*one);
  send_raw(slow, "GET /hello HTTP/1.1\r\n");
  ASSERT_TRUE(eventually([&] { return one->active_connections() == 1; }));
  CurlResult second = curl({url(*one, "/hello")});
  EXPECT_TRUE(second.out.starts_with("HTTP/1.1 200")) << second.out;
  got.clear();
  EXPECT_TRUE(closed_by_peer(slow, &got));
  EXPECT_EQ(got, "");

  // A slot inside a request is kept: the next client waits until it is answered and idle.
  std::atomic<bool> release{false};
  auto gate = HttpServer::new_server();
  gate.at(Method::Get, "/hello", [](HttpRequest) { return text("hi"); });
  gate.at(Method::Get, "/slow", [&release](HttpRequest) -> Task<Response> {
    while (!release.load()) co_await vesk_runtime::sleep(std::chrono::milliseconds(5));
    co_return Response(200);
  });
  auto gated = start("127.0.0.1:0", HttpServer(std::move(gate)), HttpListenerOptions{.max_connections = 1});
  int busy = connect_raw(*gated);
  send_raw(busy, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return gated->active_connections() == 1; }));
  std::atomic<bool> done{false};
  CurlResult waited;
  std::thread t([&] {
    waited = curl({url(*gated, "/hello")});
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load()) << "the second client waits while the slot is inside a request";
  release = true;  // answered, then idle between requests: taken
  t.join();
  EXPECT_TRUE(waited.out.starts_with("HTTP/1.1 200")) << waited.out;
  got.clear();
  EXPECT_TRUE(closed_by_peer(busy, &got));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  for (int fd : {oldest, mid, slow, busy}) ::close(fd);
}

// One peer address at its share makes room among its own connections only, and is refused
// while all of its own are inside requests; others come and go as before.
TEST(HttpTcpListenerTest, APeerAtItsShareMakesRoomAmongItsOwn) {
  std::atomic<bool> release{false};
  std::atomic<int> inside{0};
  RoutingServer s = HttpServer::new_server();
  s.at(Method::Get, "/hello", [](HttpRequest) { return text("hi"); });
  s.at(Method::Get, "/slow", [&release, &inside](HttpRequest) -> Task<Response> {
    inside.fetch_add(1);
    while (!release.load()) co_await vesk_runtime::sleep(std::chrono::milliseconds(5));
    co_return Response(200);
  });
  auto l = start("127.0.0.1:0", HttpServer(std::move(s)),
                 HttpListenerOptions{.max_connections = 8, .max_per_peer = 2, .slow_head_limit = std::nullopt});
  int other = connect_raw(*l, "127.0.0.3");
  int first = connect_raw(*l, "127.0.0.2");
  ASSERT_TRUE(eventually([&] { return l->active_connections() == 2; }));
  // Apart by more than the coarse clock's tick, which orders connections of different workers.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  int second = connect_raw(*l, "127.0.0.2");
  send_raw(second, "GET /hello HTTP/1.1\r\nHo");
  ASSERT_TRUE(eventually([&] { return l->active_connections() == 3; }));
  int third = connect_raw(*l, "127.0.0.2");  // its share is full: its oldest goes
  std::string got;
  EXPECT_TRUE(closed_by_peer(first, &got));
  EXPECT_EQ(got, "");
  send_raw(third, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return inside.load() == 1; }));
  int fourth = connect_raw(*l, "127.0.0.2");  // the head in progress is the one to take now
  EXPECT_TRUE(closed_by_peer(second, &got));
  send_raw(fourth, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return inside.load() == 2 && l->active_connections() == 3; }));
  // Both of its own inside requests: the next is refused, the other address still served.
  int refused = connect_raw(*l, "127.0.0.2");
  EXPECT_TRUE(closed_by_peer(refused, &got));
  send_raw(other, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(answered_ok(other));
  release = true;
  for (int fd : {third, fourth}) EXPECT_TRUE(answered_ok(fd)) << "the ones inside requests were kept";
  for (int fd : {other, first, second, third, fourth, refused}) ::close(fd);
}

// Once more than half the slots are held, a head begun longer ago than the limit is closed when
// the next client arrives; below half, heads are left to the head time-out.
TEST(HttpTcpListenerTest, SlowHeadsGoOnceTheListenerIsHalfFull) {
  constexpr auto kLimit = std::chrono::milliseconds(200);
  auto l = start("127.0.0.1:0", make_server(), HttpListenerOptions{.max_connections = 4, .slow_head_limit = kLimit});
  int a = connect_raw(*l);
  send_raw(a, "GET /hello HTTP/1.1\r\n");
  ASSERT_TRUE(eventually([&] { return l->active_connections() == 1; }));
  std::this_thread::sleep_for(2 * kLimit);  // a's head is older than the limit from here on
  int b = connect_raw(*l);  // one of four held: a stays
  send_raw(b, "GET /hello HTTP/1.1\r\n");
  ASSERT_TRUE(eventually([&] { return l->active_connections() == 2; }));
  int c = connect_raw(*l);  // two of four: not more than half, a and b stay
  send_raw(c, "GET /hello HTTP/1.1\r\n");
  ASSERT_TRUE(eventually([&] { return l->active_connections() == 3; }));
  std::this_thread::sleep_for(2 * kLimit);
  int d = connect_raw(*l);  // three of four: every head begun before the limit goes
  std::string got;
  for (int fd : {a, b, c}) {
    EXPECT_TRUE(closed_by_peer(fd, &got));
    EXPECT_EQ(got, "");
  }
  send_raw(d, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(answered_ok(d));
  for (int fd : {a, b, c, d}) ::close(fd);
}

// At the cap a body trickling in below the minimum rate goes before the connection idle
// longest, unanswered; a body still within its grace is a request like any other, so the idle
// one goes and the upload, sent on, is served.
TEST(HttpTcpListenerTest, ASlowBodyGoesFirstAtTheCap) {
  RoutingServer s = HttpServer::new_server();
  s.at(Method::Get, "/hello", [](HttpRequest) { return text("hi"); });
  s.at(Method::Post, "/upload", [](HttpRequest r) -> Task<Response> {
    auto reading = r.req.body.read_string(1 << 20);
    auto body = co_await std::move(reading);
    std::string said = body.has_value() ? std::to_string(body->size()) : std::string("failed");
    Response res(200);
    res.set_body(Body::from_string(std::move(said)));
    co_return res;
  });
  HttpServer server(std::move(s));
  struct Case {
    const char* name;
    std::chrono::milliseconds grace;
    bool body_goes;
  };
  const Case cases[] = {{"past its grace", std::chrono::milliseconds(100), true},
                        {"within its grace", std::chrono::minutes(10), false}};
  const std::string rest(99990, 'b');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = start("127.0.0.1:0", server, HttpListenerOptions{.max_connections = 2, .body_grace = c.grace});
    int idle = connect_raw(*l);
    ASSERT_TRUE(eventually([&] { return l->active_connections() == 1; }));
    int upload = connect_raw(*l);
    send_raw(upload, "POST /upload HTTP/1.1\r\nHost: x\r\ncontent-length: 100000\r\n\r\n0123456789");
    ASSERT_TRUE(eventually([&] { return l->active_connections() == 2; }));
    // Ten bytes where the rate asks for hundreds once the short grace is over.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    int next = connect_raw(*l);
    send_raw(next, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(answered_ok(next));
    std::string got;
    EXPECT_TRUE(closed_by_peer(c.body_goes ? upload : idle, &got));
    EXPECT_EQ(got, "");
    if (c.body_goes) {
      send_raw(idle, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_TRUE(answered_ok(idle)) << "the idle one was kept";
    } else {
      send_raw(upload, rest);
      char buf[512];
      ssize_t n = ::read(upload, buf, sizeof buf);
      EXPECT_TRUE(n > 0 && std::string_view(buf, size_t(n)).starts_with("HTTP/1.1 200") &&
                  std::string_view(buf, size_t(n)).ends_with("100000"))
          << std::string_view(buf, n > 0 ? size_t(n) : 0);
    }
    for (int fd : {idle, upload, next}) ::close(fd);
  }
}

// Connections spread over the workers: the one idle longest over all
// of them makes room, and a request served makes its connection the youngest again.
TEST(HttpTcpListenerTest, TheOldestIdleOverAllWorkersMakesRoom) {
  auto l = start("127.0.0.1:0", make_server(), HttpListenerOptions{.max_connections = 3});
  std::vector<int> fds;
  for (size_t i = 0; i < 3; ++i) {
    // Apart by more than the coarse clock's tick, which orders connections of different workers.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    fds.push_back(connect_raw(*l));
    ASSERT_TRUE(eventually([&] { return l->active_connections() == i + 1; }));
  }
  auto answers = [&](int fd) {
    send_raw(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    return n > 0 && std::string_view(buf, size_t(n)).starts_with("HTTP/1.1 200");
  };
  ASSERT_TRUE(answers(fds[0]));  // the first is now the youngest
  std::this_thread::sleep_for(std::chrono::milliseconds(40));

  CurlResult next = curl({url(*l, "/hello")});
  EXPECT_TRUE(next.out.starts_with("HTTP/1.1 200")) << next.out;
  std::string got;
  EXPECT_TRUE(closed_by_peer(fds[1], &got)) << "the second was idle longest";
  EXPECT_EQ(got, "");
  EXPECT_TRUE(answers(fds[2]));
  EXPECT_TRUE(answers(fds[0]));
  for (int fd : fds) ::close(fd);
}

// Two thousand clients that connect and send nothing cannot lock a normal one out, nor grow the
// server past its cap; once they go, it serves on.
// The inodes of the sockets behind /proc/<pid>/fd.
std::set<std::string> socket_links(const std::string& pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
    std::error_code lec;
    std::string target = std::filesystem::read_symlink(e.path(), lec).string();
    if (target.starts_with("socket:")) out.insert(target);
  }
  return out;
}

TEST(HttpTcpListenerTest, ProgramsStartedMeanwhileHoldNoneOfItsSockets) {
  auto l = start("127.0.0.1:0", make_server());
  int client = connect_raw(*l);
  ASSERT_TRUE(eventually([&] { return l->active_connections() == 1; }));
  // Ours: the listening socket and the accepted one, found by their local port.
  std::set<std::string> ours;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == l->local_addr().port()) {
      std::error_code ec;
      ours.insert(std::filesystem::read_symlink(e.path(), ec).string());
    }
  }
  ASSERT_EQ(ours.size(), 2u);
  auto child = spawn_process({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(child);
  std::set<std::string> held = socket_links(std::to_string(child->id()));
  for (const auto& s : ours) EXPECT_EQ(held.count(s), 0u) << s;
  (void)child->kill();
  (void)child->wait();
  ::close(client);
}

TEST(HttpTcpListenerTest, TwoThousandIdleConnectionsLeaveRoom) {
  constexpr size_t kIdle = 2000;
  constexpr size_t kCap = 1024;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < kIdle + kCap + 256) {
    rlimit raised = lim;
    raised.rlim_cur = std::min<rlim_t>(lim.rlim_max, kIdle + kCap + 256);
    ::setrlimit(RLIMIT_NOFILE, &raised);
    ::getrlimit(RLIMIT_NOFILE, &raised);
    if (raised.rlim_cur < kIdle + kCap + 256) GTEST_SKIP() << "needs " << kIdle + kCap + 256 << " descriptors";
  }
  auto l = start("127.0.0.1:0", make_server());
  EXPECT_EQ(get(l->local_addr(), Method::Get, "/hello").body, "hi");
  size_t fds_before = open_descriptors();
  size_t rss_before = resident_kib();

  std::vector<int> idle;
  for (size_t i = 0; i < kIdle; ++i) idle.push_back(connect_raw(*l));
  auto t0 = std::chrono::steady_clock::now();
  Reply r = get(l->local_addr(), Method::Get, "/hello");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.body, "hi");
  std::cout << "GET behind " << kIdle << " idle connections: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  // Without room made it waits for the 60 s head time-out; the bound is loose for loaded machines.
  EXPECT_LT(took, std::chrono::seconds(10));

  // Connections taken to make room end on their own threads: wait for them to be gone.
  EXPECT_TRUE(eventually([&] { return l->active_connections() <= kCap + 16; })) << l->active_connections();
  EXPECT_TRUE(eventually([&] { return open_descriptors() - fds_before - kIdle <= kCap + 16; }))
      << open_descriptors() - fds_before - kIdle;
  size_t grew_kib = resident_kib() - std::min(resident_kib(), rss_before);
  std::cout << "resident growth with " << kIdle << " idle clients: " << grew_kib / 1024 << " MiB\n";
  EXPECT_LT(grew_kib, size_t{256} * 1024);

  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(eventually([&] { return l->active_connections() == 0; }));
  EXPECT_EQ(get(l->local_addr(), Method::Get, "/hello").body, "hi");
}

TEST(HttpTcpListenerTest, AcceptBacksOffWhenOutOfDescriptors) {
#ifdef VESK_SANITIZE_BUILD
  // A false report, not a fault: before a virtual call whose (vtable, type) pair is not yet in
  // its cache, UBSan probes the vtable's memory by writing it into a pipe(2). With no
  // descriptor free the pipe cannot be made, so UBSan calls the vtable unreadable and reports
  // "invalid vptr" for a live object. Here that is the accept's cancellation handler
  // (reactive_socket_service_base::reactor_op_cancellation), destroyed through
  // cancellation_slot::clear when the accept fails with EMFILE; its vptr does point at that
  // type's vtable, ASan sees no bad access, and any valid object called through a base pointer
  // once dup(2) has used up the limit gets the same report. No descriptor can be spared for
  // the probe, since a free one ends the exhaustion.
  GTEST_SKIP() << "UBSan's vptr check needs a free descriptor";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the limit is process-wide
  auto body = [] {
    auto l = start("127.0.0.1:0", make_server());
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(l->local_addr().port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    size_t open_fds = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++open_fds;
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    vesk_base::log::ScopedCapture cap;
    rlimit tight = old;
    tight.rlim_cur = open_fds - 1;  // the iterator's own descriptor is closed again
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    for (int fd : clients) ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    auto count_errors = [&] {
      size_t n = 0;
      for (const auto& m : cap.sink().messages(Level::Error, kTarget)) n += m.starts_with("tcp recv http connection error!");
      return n;
    };
    // However late the accept loop first runs, it then has 600 ms to show that it backs off.
    (void)vesk_base::testing::eventually([&] { return count_errors() != 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ::setrlimit(RLIMIT_NOFILE, &old);
    size_t errors = count_errors();
    EXPECT_GE(errors, 1u);
    EXPECT_LE(errors, 12u) << "the loop must back off instead of spinning";
    for (int fd : clients) ::close(fd);
    EXPECT_EQ(get(l->local_addr(), Method::Get, "/hello").body, "hi") << "serving again once descriptors are free";
  };
  VESK_ISOLATED(body());
}

}  // namespace
}  // namespace vesk_util
