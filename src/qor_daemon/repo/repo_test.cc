#include "qor_daemon/repo/repo.h"

#include <gtest/gtest.h>

#include "vesk_base/base/log.h"

namespace qor_daemon {
namespace {

using namespace std::chrono_literals;

TEST(RepoPackageInfo, SplitsPackageIdForms) {
  struct Case {
    std::string id, fid;
    std::optional<std::string> inner;
    std::string file_name;
  } cases[] = {
      {"D", "D", std::nullopt, "D"},
      {"D/a", "D", "a", "D_a"},
      {"D/a/b", "D", "a/b", "D_a_b"},
      {"D/", "D", "", "D_"},
      {"/a", "", "a", "_a"},
      {"D//b", "D", "/b", "D__b"},
      {"D/linux/pkg.zip", "D", "linux/pkg.zip", "D_linux_pkg.zip"},
  };
  for (const auto& c : cases) {
    RepoPackageInfo info(c.id);
    EXPECT_EQ(info.fid, c.fid) << c.id;
    EXPECT_EQ(info.inner_path, c.inner) << c.id;
    EXPECT_EQ(info.file_name, c.file_name) << c.id;
    EXPECT_EQ(info.full_path(), c.id) << c.id;
  }
  EXPECT_EQ(RepoPackageInfo("D/a").debug_string(),
            R"(RepoPackageInfo { file_name: "D_a", fid: "D", inner_path: Some("a") })");
  EXPECT_EQ(RepoPackageInfo("D").debug_string(), R"(RepoPackageInfo { file_name: "D", fid: "D", inner_path: None })");
}

// A repository whose fetch waits `delay`, then returns `result`.
class SlowRepo final : public Repo {
 public:
  SlowRepo(std::chrono::milliseconds delay, ZarvyResult<void> result) : delay_(delay), result_(std::move(result)) {}
  Task<ZarvyResult<void>> fetch(RepoPackageInfo, std::filesystem::path) override {
    co_await vesk_runtime::sleep(delay_);
    co_return result_;
  }
  RepoType get_type() const override { return RepoType::Http; }

 private:
  std::chrono::milliseconds delay_;
  ZarvyResult<void> result_;
};

TEST(Repo, FetchWithTimeoutKeepsTheFetchResultWithinTheBound) {
  vesk_base::log::ScopedCapture capture;
  // The fetch's own Timeout is passed on unchanged, not taken for the bound.
  SlowRepo own_timeout(0ms, ZarvyError(ZarvyErrorCode::Timeout, "server slow"));
  auto r = vesk_runtime::block_on(own_timeout.fetch_with_timeout(RepoPackageInfo("D"), "/x", 30s));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg(), "server slow");

  SlowRepo ok(0ms, ZarvyResult<void>{});
  auto r2 = vesk_runtime::block_on(ok.fetch_with_timeout(RepoPackageInfo("D"), "/x", 30s));
  EXPECT_TRUE(r2.has_value());
}

TEST(Repo, FetchWithTimeoutGivesUpAfterTheBound) {
  vesk_base::log::ScopedCapture capture;
  SlowRepo stuck(std::chrono::milliseconds(std::chrono::hours(1)), ZarvyResult<void>{});
  auto r = vesk_runtime::block_on(stuck.fetch_with_timeout(RepoPackageInfo("D/a"), "/x", 50ms));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::Timeout);
  EXPECT_EQ(r.error().msg(), "fetch from repo timeout: repo=Http, info=" + RepoPackageInfo("D/a").debug_string());
  EXPECT_EQ(capture.sink().messages(vesk_base::log::Level::Error, "qor_daemon::repo::manager"),
            std::vector<std::string>{r.error().msg()});
}

}  // namespace
}  // namespace qor_daemon
