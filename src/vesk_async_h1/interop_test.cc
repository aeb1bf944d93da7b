// Our client against real servers we did not write: nginx over TCP and over TLS.
#include <gtest/gtest.h>

#include <fstream>

#include "vesk_async_h1/client.h"
#include "vesk_async_h1/io/tcp_stream.h"
#include "vesk_async_h1/testing/loopback.h"
#include "vesk_async_h1/testing/run.h"

namespace vesk_async_h1 {
namespace {

// An empty error means the fetch went through; status and len are set once the head has arrived,
// so they stay filled even when reading the body then fails.
struct Fetched {
  Fetched() = default;
  explicit Fetched(std::string e) : error(std::move(e)) {}
  std::string error;
  uint16_t status = 0;
  std::optional<uint64_t> len;
  std::string body;
};

// The ASSERT macros return from their function, which a coroutine cannot do, so failures travel
// back in error for the test to judge.
Task<Fetched> fetch_on(std::shared_ptr<AsyncStream> s, std::string url) {
  Fetched f;
  auto r = co_await client::connect(s, Request(Method::Get, Url::parse(url).value()));
  if (!r) {
    f.error = r.error().to_string();
    co_return f;
  }
  f.status = r->status;
  f.len = r->body.len();
  auto b = co_await r->body.read_string(8 << 20);
  if (!b) f.error = b.error().msg();
  else f.body = *b;
  co_return f;
}

Task<std::vector<Fetched>> fetch_all(uint16_t port, std::vector<std::string> paths) {
  std::vector<Fetched> out;
  auto s = co_await connect_tcp("127.0.0.1", port);
  if (!s) {
    // A failed connect gives one entry whatever the number of paths, so a caller checks the size
    // before it indexes.
    out.push_back(Fetched{s.error().msg()});
    co_return out;
  }
  // One connection for all: each answer is read to its end, so the stream serves on.
  for (auto& p : paths) out.push_back(co_await fetch_on(*s, "http://127.0.0.1:" + std::to_string(port) + p));
  co_return out;
}

class NginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::make_temp_dir();
    testing::shell("mkdir -p " + root_ + "/chunked");
    // The letters a to w repeat every 23 bytes, and 8192 leaves 4 over when divided by 23, so a
    // block of 8192 bytes out of place shifts the letters by 4 and fails the comparison.
    for (int i = 0; i < 300000; ++i) big_.push_back(char('a' + i % 23));
    // The temporary stream closes at the end of the statement, so the file is whole before nginx
    // starts.
    std::ofstream(root_ + "/fixed.bin") << big_;
    std::ofstream(root_ + "/chunked/page.html") << big_;
    std::string cert = root_ + "/cert.pem", key = root_ + "/key.pem";
    // Self-signed, so the same file serves the TLS test as its CA; its name must be the host that
    // test connects to, since the handshake verifies it.
    ASSERT_EQ(testing::shell("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -addext "
                             "subjectAltName=DNS:localhost -days 1 -keyout " + key + " -out " + cert +
                             " 2>/dev/null"),
              0);
    cert_ = cert;
    nginx_ = std::make_unique<testing::Nginx>(root_, cert, key);
    ASSERT_TRUE(nginx_->ok());
  }
  void TearDown() override {
    // Goes before the directory it was given; after a SetUp that stopped early it is null and this
    // does nothing.
    nginx_.reset();
    testing::shell("rm -rf '" + root_ + "'");
  }
  std::string root_, big_, cert_;
  std::unique_ptr<testing::Nginx> nginx_;
};

TEST_F(NginxTest, FixedAndChunkedBodiesOnOneConnection) {
  auto got = testing::run(fetch_all(nginx_->port(), {"/fixed.bin", "/chunked/page.html", "/hello", "/missing"}));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].error, "");
  EXPECT_EQ(got[0].len, big_.size());
  EXPECT_EQ(got[0].body, big_);
  EXPECT_EQ(got[1].error, "");
  EXPECT_EQ(got[1].len, std::nullopt);  // chunked
  EXPECT_EQ(got[1].body, big_);
  EXPECT_EQ(got[2].body, "hello");
  EXPECT_EQ(got[3].status, 404);
}

TEST_F(NginxTest, Https) {
  // Port and CA path are parameters, not captures: a coroutine copies parameters into its frame
  // but reaches captures through the closure object.
  auto got = testing::run([](uint16_t port, std::string ca) -> Task<Fetched> {
    auto tls = TlsConnector::create(TlsOptions{std::optional<std::string>(ca)});
    if (!tls) co_return Fetched{tls.error().msg()};
    auto s = co_await tls->connect("localhost", port);
    if (!s) co_return Fetched{s.error().msg()};
    co_return co_await fetch_on(*s, "https://localhost:" + std::to_string(port) + "/chunked/page.html");
  }(nginx_->tls_port(), cert_));
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.body, big_);

  // Without the test root the certificate is refused.
  auto refused = testing::run([](uint16_t port) -> Task<std::string> {
    auto tls = TlsConnector::create(TlsOptions{});
    auto s = co_await tls->connect("localhost", port);
    co_return s ? std::string("connected") : s.error().msg();
  }(nginx_->tls_port()));
  EXPECT_NE(refused, "connected");
}

}  // namespace
}  // namespace vesk_async_h1
