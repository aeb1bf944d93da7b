#include "qor_daemon/service/local_package_manager.h"

#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "vesk_base/base/log.h"
#include "vesk_util/testing/temp_dir.h"

namespace qor_daemon {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names(const fs::path& d) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(d)) out.insert(e.path().filename().string());
  return out;
}

class LocalPackageManagerTest : public vesk_util::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    svc_ = dir_ / "services" / "svc";
    for (auto d : {"P1", "P2", "P3", "junk"}) fs::create_directories(svc_ / d / "sub");
    fs::create_directories(dir_ / "outside" / "keepme");
    fs::create_directory_symlink(dir_ / "outside", svc_ / "link");
    fs::create_directory_symlink(svc_ / "P2", svc_ / "current");
    std::ofstream(svc_ / "notes.txt") << "a file";
  }
  fs::path svc_;
};

TEST_F(LocalPackageManagerTest, KeepsThePackageTheVersionFileAndCurrent) {
  std::ofstream(svc_ / "version") << " P2\n";
  auto r = vesk_runtime::block_on(LocalPackageManager(svc_).gc({"P1"}));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(names(svc_), (std::set<std::string>{"P1", "P2", "current", "notes.txt", "version"}));
  // The link to a folder was removed as a link; what it pointed to is untouched.
  EXPECT_TRUE(fs::exists(dir_ / "outside" / "keepme"));
}

// A switch cut off leaves "version" and "current" naming different folders: the pass keeps
// both, so "current" never dangles; a link leading out of the service folder keeps nothing.
TEST_F(LocalPackageManagerTest, KeepsTheFolderCurrentLinksToWhenTheVersionFileNamesAnother) {
  std::ofstream(svc_ / "version") << "P2";
  fs::remove(svc_ / "current");
  fs::create_directory_symlink(svc_ / "P3", svc_ / "current");
  ASSERT_TRUE(LocalPackageManager(svc_).gc_blocking({"P1"}).has_value());
  EXPECT_EQ(names(svc_), (std::set<std::string>{"P1", "P2", "P3", "current", "notes.txt", "version"}));
  EXPECT_TRUE(fs::exists(svc_ / "current" / "sub"));

  fs::remove(svc_ / "current");
  fs::create_directory_symlink("P1", svc_ / "current");  // a relative link counts the same
  ASSERT_TRUE(LocalPackageManager(svc_).gc_blocking({}).has_value());
  EXPECT_EQ(names(svc_), (std::set<std::string>{"P1", "P2", "current", "notes.txt", "version"}));

  fs::remove(svc_ / "current");
  fs::create_directories(dir_ / "elsewhere" / "P2");
  fs::create_directory_symlink(dir_ / "elsewhere" / "P1", svc_ / "current");
  ASSERT_TRUE(LocalPackageManager(svc_).gc_blocking({}).has_value());
  EXPECT_EQ(names(svc_), (std::set<std::string>{"P2", "current", "notes.txt", "version"}));
}

TEST_F(LocalPackageManagerTest, NothingIsRemovedWithoutAReadableVersionFile) {
  vesk_base::log::ScopedCapture capture(vesk_base::log::Level::Error);
  auto before = names(svc_);
  EXPECT_FALSE(LocalPackageManager(svc_).gc_blocking({"P1"}).has_value());
  std::ofstream(svc_ / "version") << std::string("\xff\xfe", 2);
  EXPECT_FALSE(LocalPackageManager(svc_).gc_blocking({"P1"}).has_value());
  before.insert("version");
  EXPECT_EQ(names(svc_), before);
  EXPECT_EQ(capture.sink().messages(vesk_base::log::Level::Error).size(), 2u);
  // A service folder that is not one plain name below the service root is refused.
  EXPECT_FALSE(LocalPackageManager(dir_ / "services" / "..").gc_blocking({}).has_value());
  EXPECT_FALSE(LocalPackageManager(dir_ / "services" / ".").gc_blocking({}).has_value());
}

TEST_F(LocalPackageManagerTest, TheDelayedPassRunsOnce) {
  std::ofstream(svc_ / "version") << "P2";
  start_delayed_gc(svc_, "P1", std::chrono::milliseconds(50));
  for (int i = 0; i < 2000 && fs::exists(svc_ / "P3"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(fs::exists(svc_ / "P3"));
  fs::create_directories(svc_ / "P4");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(fs::exists(svc_ / "P4"));  // no second pass
}

}  // namespace
}  // namespace qor_daemon
