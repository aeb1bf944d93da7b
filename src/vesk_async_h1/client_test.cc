#include "vesk_async_h1/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include "vesk_base/base/log.h"
#include "vesk_async_h1/client/decode.h"
#include "vesk_async_h1/io/tcp_stream.h"
#include "vesk_async_h1/testing/loopback.h"
#include "vesk_async_h1/testing/run.h"
#include "vesk_async_h1/testing/test_stream.h"

namespace vesk_async_h1 {
namespace {

using testing::run;
using testing::ScriptedStream;

struct Outcome {
  bool ok = false;
  uint16_t status = 0;  // response status, or the error's
  std::string message;
  Headers headers;
  std::optional<uint64_t> body_len;
  std::string body;
  bool shut_down = false;
};

Task<Outcome> exchange(std::shared_ptr<ScriptedStream> s, bool read_body) {
  Outcome o;
  {
    auto r = co_await client::connect(s, Request(Method::Get, Url::parse("http://h/").value()));
    if (!r) {
      o.status = r.error().status();
      o.message = r.error().message();
    } else {
      o.ok = true;
      o.status = r->status;
      o.headers = r->headers;
      o.body_len = r->body.len();
      if (read_body) {
        auto b = co_await r->body.read_string(1 << 20);
        o.body = b ? *b : "<error: " + b.error().msg() + ">";
      }
    }
  }
  o.shut_down = s->shut_down();
  co_return o;
}

Outcome answer(std::vector<std::string> pieces, bool read_body = true) {
  return run(exchange(std::make_shared<ScriptedStream>(std::move(pieces)), read_body));
}

std::string head_of_size(size_t total) {
  std::string start = "HTTP/1.1 200 OK\r\nx: ";
  return start + std::string(total - start.size() - 4, 'v') + "\r\n\r\n";
}

TEST(ClientDecode, RefusedAnswers) {
  std::string many = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 129; ++i) many += "h" + std::to_string(i) + ": v\r\n";
  struct Case {
    std::string wire;
    std::string message;
  } cases[] = {
      {"", "connection closed"},
      {"HTTP/1.1 200 OK\n", "empty response"},
      {head_of_size(8192), "Head byte length should be less than 8kb"},
      {"\r\n\r\n", "Malformed HTTP head"},
      {"HTTP/1.0 200 OK\r\n\r\n", "Unsupported HTTP version"},
      {"HTTP/1.1 102 Processing\r\n\r\n", "Invalid status code"},
      {"HTTP/1.1 299 X\r\n\r\n", "Invalid status code"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "invalid response status"},
      {many + "\r\n", "too many headers"},
      {"HTTP/1.1 200 OK\r\nx: \xC3\x28\r\n\r\n", "invalid utf-8 sequence at index 0"},
      {"HTTP/1.1 200 OK\r\ncontent-length: 1\r\ntransfer-encoding: x\r\n\r\n", "Unexpected Content-Length header"},
      {"HTTP/1.1 200 OK\r\ncontent-length: -1\r\n\r\n", "invalid digit found in string"},
      {"HTTP/1.1 200 OK\r\ncontent-length: 12a\r\n\r\n", "invalid digit found in string"},
      {"HTTP/1.1 200 OK\r\ncontent-length: \r\n\r\n", "cannot parse integer from empty string"},
      // Two lengths: a party on the path may take the other one.
      {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\ncontent-length: 7\r\n\r\n1234567", "multiple Content-Length values"},
      {"HTTP/1.1 200 OK\r\ncontent-length: 7, 5\r\n\r\n1234567", "multiple Content-Length values"},
      {"HTTP/1.1 200 OK\r\ncontent-length:  5\r\n\r\n", "Unexpected Content-Length header"},
  };
  cases[16] = {"HTTP/1.1 200 OK\r\ncontent-length: 18446744073709551616\r\n\r\n", "number too large to fit in target type"};
  for (const Case& c : cases) {
    Outcome o = answer({c.wire});
    EXPECT_FALSE(o.ok) << c.wire;
    EXPECT_EQ(o.status, 500) << c.wire;
    EXPECT_EQ(o.message, c.message) << c.wire;
    EXPECT_TRUE(o.shut_down) << c.wire;
  }
}

TEST(ClientDecode, AcceptedAnswersAndTheirBodies) {
  struct Case {
    std::vector<std::string> wire;
    uint16_t status;
    std::optional<uint64_t> len;
    std::string body;
    bool reusable;
  } cases[] = {
      {{head_of_size(8191)}, 200, std::nullopt, "", false},
      {{"HTTP/1.1 200 OK\nContent-Length: 2\n\nhi"}, 200, 2, "hi", true},
      {{"\r\nHTTP/1.1 226 Im Used\r\ncontent-length: 0\r\n\r\n"}, 226, 0, "", true},
      // The same length repeated is that length.
      {{"HTTP/1.1 200 OK\r\ncontent-length: 7\r\ncontent-length: 7, 7\r\n\r\n1234567"}, 200, 7, "1234567", true},
      {{"HTTP/1.1 200 OK\r\ncontent-length: +3\r\n\r\nab", "c"}, 200, 3, "abc", true},
      {{"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"}, 200, std::nullopt, "abc", true},
      // No length and no chunked coding the client follows: the body runs until the server
      // closes, and the stream is not reused.
      {{"HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"}, 200, std::nullopt,
       "3\r\nabc\r\n0\r\n\r\n", false},
      {{"HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, chunked\r\n\r\n3\r\n"}, 200, std::nullopt, "3\r\n", false},
      {{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nbody ", "until ", "close"}, 200, std::nullopt,
       "body until close", false},
      {{"HTTP/1.1 404 Not Found\r\n\r\n"}, 404, std::nullopt, "", false},
      {{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n"}, 100, 0, "", false},
      {{"HTTP/1.1 103 Early Hints\r\n\r\n"}, 103, 0, "", false},
      {{"HTTP/1.1 204 No Content\r\n\r\n"}, 204, 0, "", true},
      // Bytes after the declared body: stale for the next exchange.
      {{"HTTP/1.1 200 OK\r\ncontent-length: 1\r\n\r\nxHTTP/1.1 200 OK\r\n\r\n"}, 200, 1, "x", false},
  };
  for (const Case& c : cases) {
    Outcome o = answer(c.wire);
    ASSERT_TRUE(o.ok) << c.wire[0] << o.message;
    EXPECT_EQ(o.status, c.status) << c.wire[0];
    EXPECT_EQ(o.body_len, c.len) << c.wire[0];
    EXPECT_EQ(o.body, c.body) << c.wire[0];
    EXPECT_EQ(o.shut_down, !c.reusable) << c.wire[0];
  }
}

TEST(ClientDecode, UnreadBodyShutsTheStreamDown) {
  Outcome o = answer({"HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabc"}, /*read_body=*/false);
  ASSERT_TRUE(o.ok);
  EXPECT_TRUE(o.shut_down);
}

TEST(ClientDecode, DateAndContentTypeDefaults) {
  Outcome plain = answer({"HTTP/1.1 200 OK\r\ndate: kept\r\ncontent-length: 0\r\n\r\n"});
  EXPECT_EQ(*plain.headers.first("date"), "kept");
  EXPECT_EQ(*plain.headers.first("content-type"), "application/octet-stream");
  Outcome nobody = answer({"HTTP/1.1 204 No Content\r\n\r\n"});
  EXPECT_EQ(nobody.headers.first("date")->size(), 29u);
  EXPECT_FALSE(nobody.headers.contains("content-type"));
}

TEST(ClientDecode, NonAsciiValueIsEncodedWithOneWarning) {
  vesk_base::log::ScopedCapture cap;
  Outcome o = answer({"HTTP/1.1 200 OK\r\nx-n: caf\xC3\xA9!\r\ncontent-length: 0\r\n\r\n"});
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(*o.headers.first("x-n"), "caf%C3%A9%21");
  EXPECT_EQ(cap.sink().messages(vesk_base::log::Level::Warn, "vesk_async_h1::client::decode").size(), 1u);
}

TEST(ClientConnect, SendsTheWholeRequestFirst) {
  auto s = std::make_shared<ScriptedStream>(std::vector<std::string>{"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n"});
  Outcome o = run(exchange(s, true));
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(s->written(), "GET / HTTP/1.1\r\nhost: h\r\ncontent-length: 0\r\n\r\n");
}

TEST(ClientConnect, InMemoryBodyLeavesWithItsHeadInOneWrite) {
  auto s = std::make_shared<ScriptedStream>(std::vector<std::string>{"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n"});
  auto r = run([](std::shared_ptr<ScriptedStream> s) -> Task<HttpResult<Response>> {
    Request req(Method::Post, Url::parse("http://h/bind").value());
    req.set_body(Body::from_string("{}"));
    co_return co_await client::connect(s, std::move(req));
  }(s));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(s->written(), "POST /bind HTTP/1.1\r\nhost: h\r\ncontent-length: 2\r\n\r\n{}");
  EXPECT_EQ(s->writes(), 1u);
}

TEST(ClientConnect, WriteZeroFailsTheExchange) {
  auto s = std::make_shared<ScriptedStream>();
  s->write_zero();
  Outcome o = run(exchange(s, true));
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.status, 500);
  EXPECT_EQ(o.message, "io::copy failed");
  EXPECT_TRUE(o.shut_down);
}

TEST(ClientConnect, DeadlineGives504AndShutsDown) {
  vesk_base::log::ScopedCapture cap;
  auto s = std::make_shared<ScriptedStream>();
  s->hang_at_end();
  auto r = run([](std::shared_ptr<ScriptedStream> s) -> Task<HttpResult<Response>> {
    co_return co_await connect_timeout(s, Request(Method::Get, Url::parse("http://h/").value()),
                                       std::chrono::milliseconds(200));
  }(s));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status(), 504);
  EXPECT_EQ(r.error().message(), "http request timeout! dur=200ms");
  EXPECT_TRUE(s->shut_down());
  EXPECT_EQ(cap.sink().messages(vesk_base::log::Level::Error, "vesk_util::util::async_h1::async_h1_helper"),
            std::vector<std::string>{"http request timeout! dur=200ms"});
  EXPECT_EQ(format_duration(std::chrono::seconds(30)), "30s");
  EXPECT_EQ(format_duration(std::chrono::seconds(300)), "300s");

  // An exchange that finishes in time keeps its answer.
  auto quick = std::make_shared<ScriptedStream>(std::vector<std::string>{"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n"});
  auto ok = run([](std::shared_ptr<ScriptedStream> s) -> Task<HttpResult<Response>> {
    co_return co_await connect_timeout(s, Request(Method::Get, Url::parse("http://h/").value()), std::chrono::seconds(60));
  }(quick));
  EXPECT_TRUE(ok.has_value());
}

// Our descriptors connected to `port`, each with whether it is close-on-exec.
std::vector<bool> cloexec_of_connections_to(uint16_t port) {
  std::vector<bool> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port) {
      out.push_back((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    }
  }
  return out;
}

// A program the process starts (a service's start script) must not inherit its connections,
// by address and by name alike.
TEST(ClientConnect, TcpConnectionsAreCloseOnExec) {
  testing::LoopbackServer server([](Request) -> Task<Response> {
    Response res(200);
    res.set_body(Body::from_string("up"));
    co_return res;
  });
  for (std::string host : {"127.0.0.1", "localhost"}) {
    struct Seen {
      std::string error;
      std::vector<bool> cloexec;
      uint16_t status = 0;
    };
    Seen seen = run([](std::string host, uint16_t port) -> Task<Seen> {
      Seen seen;
      auto stream = co_await connect_tcp(host, port);
      if (!stream) {
        seen.error = stream.error().msg();
        co_return seen;
      }
      seen.cloexec = cloexec_of_connections_to(port);
      auto r = co_await client::connect(*stream, Request(Method::Get, Url::parse("http://127.0.0.1/").value()));
      seen.status = r ? r->status : 0;
      co_return seen;
    }(host, server.port()));
    EXPECT_EQ(seen.error, "") << host;
    EXPECT_EQ(seen.cloexec, std::vector<bool>{true}) << host;
    EXPECT_EQ(seen.status, 200) << host;
  }
  auto refused = run([](uint16_t port) -> Task<std::optional<ZarvyErrorCode>> {
    auto s = co_await connect_tcp("127.0.0.1", port);
    if (s) co_return std::nullopt;
    co_return s.error().code();
  }(testing::free_port()));
  EXPECT_EQ(refused, ZarvyErrorCode::ConnectFailed);
}

// Over a real connection: an answer that states no length is the bytes up to the server's
// close, however they are cut on the way, and an answer cut before its stated length fails.
TEST(ClientConnect, AnswerWithoutALengthIsReadUntilTheServerCloses) {
  std::string body(3 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = char('a' + (i * 7919) % 26);
  struct Case {
    std::string answer;
    std::optional<std::string> body;  // none: the read fails
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, body},
      {"HTTP/1.1 200 OK\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size() + 1) + "\r\n\r\n" + body, std::nullopt},
  };
  for (const Case& c : cases) {
    uint16_t port = 0;
    vesk_base::UniqueFd listener = testing::bind_loopback(port, 1);
    std::thread server([&] {
      vesk_base::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      char buf[4096];
      (void)::recv(conn.get(), buf, sizeof buf, 0);  // the request, in one piece on loopback
      for (size_t at = 0; at < c.answer.size();) {
        ssize_t n = ::send(conn.get(), c.answer.data() + at, std::min<size_t>(c.answer.size() - at, 65536), MSG_NOSIGNAL);
        if (n <= 0) break;
        at += size_t(n);
      }
    });
    // The body, or none when the exchange or the read failed.
    std::optional<std::string> got = run([](uint16_t port) -> Task<std::optional<std::string>> {
      auto stream = co_await connect_tcp("127.0.0.1", port);
      if (!stream) co_return std::nullopt;
      auto r = co_await client::connect(*stream, Request(Method::Get, Url::parse("http://127.0.0.1/p").value()));
      if (!r) co_return std::nullopt;
      auto body = co_await r->body.read_string(64 << 20);
      if (!body) co_return std::nullopt;
      co_return std::move(*body);
    }(port));
    server.join();
    ASSERT_EQ(got.has_value(), c.body.has_value());
    if (c.body) {
      EXPECT_TRUE(*got == *c.body) << got->size() << " bytes";
    }
  }
}

}  // namespace
}  // namespace vesk_async_h1
