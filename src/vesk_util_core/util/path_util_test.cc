/*
 * Checks binding, sub-folder creation, logged failures and the fatal second bind against real
 * folders under the system temp directory. A process can fix its root only once, so the binds run
 * inside VESK_ISOLATED or EXPECT_DEATH rather than directly in a test body. Each test starts from
 * its own path, cleared by fresh_dir.
 */
#include "vesk_util_core/util/path_util.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "vesk_base/base/log.h"
#include "vesk_base/testing/isolated.h"

namespace vesk_util {
namespace {

namespace fs = std::filesystem;

// The path returned does not exist yet; the pid keeps parallel runs apart.
fs::path fresh_dir(const char* name) {
  auto dir = fs::temp_directory_path() / ("vesk_path_" + std::to_string(getpid()) + "_" + name);
  fs::remove_all(dir);
  return dir;
}

TEST(PathUtil, BoundRootHoldsEverySubFolder) {
  // The extra level makes the bind create a missing parent as well.
  auto root = fresh_dir("bound") / "r";
  VESK_ISOLATED({
    testing::internal::CaptureStdout();
    bind_vesk_root_path(root);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "bind vesk_root dir: " + root.string() + "\n");
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_EQ(get_vesk_root_path(), root);
    EXPECT_EQ(get_log_dir("x"), root / "log" / "x");
    EXPECT_FALSE(fs::exists(root / "log"));
    EXPECT_EQ(get_service_config_dir("y"), root / "etc" / "y");
    EXPECT_EQ(get_temp_path(), root / "tmp");
    EXPECT_TRUE(fs::is_directory(root / "tmp"));
    EXPECT_EQ(get_service_data_dir("a/b"), root / "data" / "a" / "b");
    EXPECT_TRUE(fs::is_directory(root / "data" / "a" / "b"));
  });
}

TEST(PathUtil, RootThatIsAFileIsLoggedAndStillUsed) {
  auto dir = fresh_dir("file");
  fs::create_directories(dir);
  auto root = dir / "plain";
  // With a file as root, creating the root and creating tmp both fail, giving two errors.
  std::ofstream(root) << "x";
  VESK_ISOLATED({
    vesk_base::log::ScopedCapture capture;
    bind_vesk_root_path(root);
    EXPECT_EQ(get_temp_path(), root / "tmp");
    auto errors = capture.sink().messages(vesk_base::log::Level::Error, "vesk_util::util::path_util");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].rfind("create vesk root dir failed! dir=" + root.string() + ", err=", 0), 0u);
    EXPECT_EQ(errors[1].rfind("create tmp dir failed! dir=" + (root / "tmp").string() + ", err=", 0), 0u);
  });
}

TEST(PathUtilDeathTest, BindAfterTheRootIsFixedIsFatal) {
  auto root = fresh_dir("twice");
  // The path is the same both times: bind checks only whether a root is set.
  EXPECT_DEATH(
      {
        bind_vesk_root_path(root);
        bind_vesk_root_path(root);
      },
      "change vesk root after been inited! ");
  // get_log_dir creates no log folder, yet it builds root_layout(), which fixes the root to the
  // default, so the first bind after it already dies.
  EXPECT_DEATH(
      {
        (void)get_log_dir("x");
        bind_vesk_root_path(root);
      },
      "change vesk root after been inited! ");
}

}  // namespace
}  // namespace vesk_util
