/*
 * Builds small folder trees in a temporary folder, runs the loader on them and checks which files
 * it kept, in what order, and what it logged about the others. The fixture's helper writes the
 * files, and each test then makes its own loader.
 */
#include "vesk_util/util/dir_loader.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "vesk_base/base/log.h"
#include "vesk_util/testing/temp_dir.h"

namespace vesk_util {
namespace {

namespace fs = std::filesystem;
using vesk_base::log::Level;
constexpr std::string_view kTarget = "vesk_util::util::dir_loader";

class DirLoaderTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
  }
  void put(const std::string& rel, const std::string& bytes) {
    fs::create_directories((dir_ / rel).parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // a loader reads it.
    std::ofstream(dir_ / rel, std::ios::binary) << bytes;
  }
};

TEST_F(DirLoaderTest, BreadthFirstDescFilesOnly) {
  put("a.desc", "A");
  put("b.DESC", "B");
  put("c.txt", "C");
  put(".desc", "hidden, no extension");
  put("sub/d.desc", "D");
  vesk_base::log::ScopedCapture cap;
  DirObjectsSyncLoader loader({dir_});
  loader.load();
  ASSERT_EQ(loader.objects().size(), 2u);
  // This order holds however the system lists the folder: sub waits in the queue until its parent
  // has been read to the end.
  EXPECT_EQ(loader.objects()[0].first, dir_ / "a.desc");
  EXPECT_EQ(loader.objects()[0].second, std::vector<uint8_t>{'A'});
  EXPECT_EQ(loader.objects()[1].first, dir_ / "sub/d.desc");
  auto skipped = cap.sink().messages(Level::Debug, kTarget);
  // Directory order is unspecified, so the messages are sorted before they are compared.
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped, (std::vector<std::string>{"not desc file: " + (dir_ / ".desc").string(),
                                               "not desc file: " + (dir_ / "b.DESC").string(),
                                               "not desc file: " + (dir_ / "c.txt").string()}));
}

TEST_F(DirLoaderTest, LinkCycleIsWalkedOnce) {
  put("sn/x.desc", "X");
  fs::create_directory_symlink(dir_ / "sn", dir_ / "sn/again");  // sn/again -> sn
  DirObjectsSyncLoader loader({dir_ / "sn", dir_ / "missing"});
  loader.load();
  ASSERT_EQ(loader.objects().size(), 1u);
  EXPECT_EQ(loader.objects()[0].first, dir_ / "sn/x.desc");
}

}  // namespace
}  // namespace vesk_util
