#include "qor_daemon/repo/http.h"

#include <random>

#include <gtest/gtest.h>

#include "qor_daemon/testing/canned_http_server.h"
#include "qor_daemon/testing/file_test.h"
#include "vesk_async_h1/testing/loopback.h"
#include "vesk_base/base/log.h"

namespace qor_daemon {
namespace {

namespace fs = std::filesystem;
using testing::read;
using testing::write;
using vesk_base::ZarvyErrorCode;
using vesk_base::log::Level;
constexpr std::string_view kTarget = "qor_daemon::repo::http";


class HttpRepoTest : public testing::FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    www_ = folder("www");
  }
  ZarvyResult<void> fetch(const std::string& base, const std::string& id) {
    auto repo = HttpRepoBase::create(base);
    if (!repo) return std::move(repo).error();
    HttpRepo http(std::move(repo).value());
    return vesk_runtime::block_on(http.fetch(RepoPackageInfo(id), dir_ / "out"));
  }
  std::vector<std::string> requested() {
    std::vector<std::string> urls;
    for (const auto& m : capture_.sink().messages(Level::Info, kTarget))
      if (m.starts_with("will request via http reqo url: ")) urls.push_back(m.substr(32));
    return urls;
  }

  fs::path www_;
};

TEST_F(HttpRepoTest, FullPathFirstThenTheUnderscoredNameAfterA404) {
  vesk_async_h1::testing::Nginx nginx(www_.string());
  ASSERT_TRUE(nginx.ok());
  std::string big(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 rng(7);
  for (char& c : big) c = char(rng());
  write(www_ / "pkgs/A_b_c", big);
  const std::string base = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/pkgs/";
  auto r = fetch(base, "A/b/c");
  ASSERT_TRUE(r.has_value()) << r.error().msg();
  EXPECT_EQ(read(dir_ / "out"), big);
  EXPECT_EQ(requested(), (std::vector<std::string>{base + "A/b/c", base + "A_b_c"}));

  // The full path wins when it exists.
  write(www_ / "pkgs/A/b/c", "full");
  ASSERT_TRUE(fetch(base, "A/b/c").has_value());
  EXPECT_EQ(read(dir_ / "out"), "full");
}

TEST_F(HttpRepoTest, BaseWithoutFinalSlashLosesItsLastSegment) {
  vesk_async_h1::testing::Nginx nginx(www_.string());
  ASSERT_TRUE(nginx.ok());
  write(www_ / "A", "root-level");
  const std::string origin = "http://127.0.0.1:" + std::to_string(nginx.port());
  ASSERT_TRUE(fetch(origin + "/pkgs", "A").has_value());
  EXPECT_EQ(read(dir_ / "out"), "root-level");
  EXPECT_EQ(requested(), std::vector<std::string>{origin + "/A"});
}

TEST_F(HttpRepoTest, NoSuccessOnEitherPathFails) {
  vesk_async_h1::testing::Nginx nginx(www_.string());
  ASSERT_TRUE(nginx.ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/";
  auto r = fetch(base, "Z");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::Failed);
  EXPECT_EQ(r.error().msg(), "http request via http repo by file_name and full path failed! url=" + base +
                                 ", pkg=" + RepoPackageInfo("Z").debug_string());
  EXPECT_EQ(requested().size(), 2u);
  EXPECT_EQ(capture_.sink().messages(Level::Warn, kTarget).front(),
            "request via http reqo url but got errot! url=" + base + "Z, status=404");
}

TEST_F(HttpRepoTest, ServerAnswersThatAreRefusedOrAccepted) {
  struct Case {
    std::string answer;
    bool ok;
    std::string msg_end;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(600, 'x'), false, ", write=600, content=1000"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, ""},
      {"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", false, ", pkg=" + RepoPackageInfo("P").debug_string()},
  };
  for (const auto& c : cases) {
    testing::CannedHttpServer server(c.answer);
    auto r = fetch("http://127.0.0.1:" + std::to_string(server.port()) + "/", "P");
    EXPECT_EQ(r.has_value(), c.ok) << c.answer;
    if (!c.ok) {
      EXPECT_TRUE(r.error().msg().ends_with(c.msg_end)) << r.error().msg();
    }
  }
  // The redirect wrote nothing: the file is the empty answer's before it.
  EXPECT_EQ(read(dir_ / "out"), "");
}

TEST_F(HttpRepoTest, RefusedBeforeAnyConnection) {
  struct Case {
    std::string base;
    bool created;
    ZarvyErrorCode code;
    std::string msg_prefix;
  } cases[] = {
      {"http://example.invalid:8000/p/", true, ZarvyErrorCode::InvalidParam,
       "unsupport http repo url host: url=http://example.invalid:8000/p/, domain=example.invalid"},
      {"https://127.0.0.1/", false, ZarvyErrorCode::InvalidParam, "unsupport http repo url scheme: url=https://127.0.0.1/"},
      {"file:///srv/pkgs/", false, ZarvyErrorCode::InvalidParam, "unsupport http repo url scheme: url=file:///srv/pkgs/"},
      {"pkgs/", false, ZarvyErrorCode::InvalidParam, "invalid http repo url: pkgs/, "},
      {"http", false, ZarvyErrorCode::InvalidParam, "invalid http repo url: http, "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HttpRepoBase::create(c.base).has_value(), c.created) << c.base;
    auto r = fetch(c.base, "P");
    ASSERT_FALSE(r.has_value()) << c.base;
    EXPECT_EQ(r.error().code(), c.code) << c.base;
    EXPECT_TRUE(r.error().msg().starts_with(c.msg_prefix)) << r.error().msg();
  }
  EXPECT_TRUE(requested().empty());
}

TEST_F(HttpRepoTest, ConnectionAndFileFailures) {
  // Nothing listens on a port just released.
  uint16_t port = vesk_async_h1::testing::free_port();
  auto refused = fetch("http://127.0.0.1:" + std::to_string(port) + "/", "P");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), ZarvyErrorCode::ConnectFailed);
  EXPECT_TRUE(refused.error().msg().starts_with("connect to http repo server failed! host=127.0.0.1:" + std::to_string(port)));

  testing::CannedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  auto base = HttpRepoBase::create("http://127.0.0.1:" + std::to_string(server.port()) + "/");
  HttpRepo repo(*base);
  auto no_dir = vesk_runtime::block_on(repo.fetch(RepoPackageInfo("P"), dir_ / "missing" / "out"));
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().code(), ZarvyErrorCode::IoError);
  EXPECT_TRUE(no_dir.error().msg().starts_with("create local file error! file=" + (dir_ / "missing/out").string()));
}

TEST_F(HttpRepoTest, ServerThatStallsIsEndedByTheBound) {
  testing::CannedHttpServer silent("", /*silent=*/true);
  auto base = HttpRepoBase::create("http://127.0.0.1:" + std::to_string(silent.port()) + "/");
  HttpRepo repo(*base);
  auto r = vesk_runtime::block_on(repo.fetch_with_timeout(RepoPackageInfo("P"), dir_ / "out", std::chrono::milliseconds(200)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::Timeout);
  EXPECT_EQ(r.error().msg(), "fetch from repo timeout: repo=Http, info=" + RepoPackageInfo("P").debug_string());
}

}  // namespace
}  // namespace qor_daemon
