/*
 * Runs ZipPackage on small trees in a temporary folder and compares the hash with fixed digests or
 * the error with its prefix. Each test fills pkg_ through put; hash_of then loads and hashes a
 * folder with a fresh object, as load is meant for one call per object.
 */
#include "vesk_util/pkg/zip_package.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "vesk_base/testing/isolated.h"
#include "vesk_util/testing/temp_dir.h"

namespace vesk_util {
namespace {

namespace fs = std::filesystem;

// SHA-256 of "abc" in the package form: 0x0D gives D, 0x0F gives F (61 characters).
constexpr std::string_view kAbc = "BA7816BF8F1CFEA414140DE5DAE2223B0361A396177A9CB410FF61F2015AD";
// SHA-256 of nothing, e3b0c442...b855, in the same form.
constexpr std::string_view kEmpty = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";

class ZipPackageTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    pkg_ = dir_ / "pkg";
    fs::create_directories(pkg_);
  }
  void TearDown() override {
    // Restores the owner's rights before the base class tears down, since a test may have changed
    // them.
    fs::permissions(dir_, fs::perms::owner_all);
    TempDirTest::TearDown();
  }
  void put(const fs::path& rel, std::string_view bytes) {
    fs::create_directories((pkg_ / rel).parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // anything is hashed.
    std::ofstream(pkg_ / rel, std::ios::binary) << bytes;
  }
  std::string hash_of(const fs::path& folder) {
    ZipPackage p;
    p.load(folder);
    auto h = p.calc_hash();
    EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().msg());
    return h ? *h : "";
  }
  fs::path pkg_;
};

TEST_F(ZipPackageTest, HashVectors) {
  put("x", "abc");
  EXPECT_EQ(hash_of(pkg_), kAbc);
  EXPECT_EQ(kAbc.size(), 61u);

  fs::remove(pkg_ / "x");
  // "ab" and "c" in path order make the same byte stream as the single "abc" above.
  put("a", "ab");
  put("b", "c");
  put(".hash", "whatever");
  put(".git/objects/x", "zzz");
  EXPECT_EQ(hash_of(pkg_), kAbc) << "contents only, hidden entries left out";

  fs::path empty = dir_ / "empty";
  fs::create_directories(empty / ".hidden");
  EXPECT_EQ(hash_of(empty), kEmpty);
  fs::create_directories(dir_ / ".dot");
  std::ofstream(dir_ / ".dot" / "f") << "abc";
  EXPECT_EQ(hash_of(dir_ / ".dot"), kEmpty) << "a hidden root lists nothing";
}

TEST_F(ZipPackageTest, ComponentOrderAndLinks) {
  // The names are chosen so that the two orders differ: as plain text "a.txt" comes before "a/z",
  // because '.' (0x2E) is below '/' (0x2F).
  put("a.txt", "2");
  put("a/z", "1");
  ZipPackage p;
  p.load(pkg_);
  ASSERT_EQ(p.all().size(), 2u);
  EXPECT_EQ(p.all()[0], pkg_ / "a/z");  // component a sorts before a.txt
  EXPECT_EQ(p.all()[1], pkg_ / "a.txt");

  // A link to a folder is an entry of its own, not walked; reading it fails.
  fs::create_directory_symlink(pkg_, pkg_ / "loop");
  ZipPackage q;
  q.load(pkg_);
  EXPECT_EQ(q.all().size(), 3u);
  auto h = q.calc_hash();
  ASSERT_FALSE(h.has_value());
  // open follows the link and succeeds on the folder, so the failure comes from read, not from
  // open as with the dangling link below.
  EXPECT_TRUE(h.error().msg().starts_with("read file error! file=" + (pkg_ / "loop").string() + ", err="));
  EXPECT_FALSE(q.hash().has_value());

  fs::remove(pkg_ / "loop");
  fs::create_symlink(dir_ / "missing", pkg_ / "dangling");
  ZipPackage r;
  r.load(pkg_);
  EXPECT_TRUE(r.calc_hash().error().msg().starts_with("open file error! file="));
}

TEST_F(ZipPackageTest, UnreadableFolderFailsTheHash) {
  put("sub/f", "x");
  // Other users need read and search rights on both parent folders. Without them the changed user
  // would fail before reaching "sub", the folder under test.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(pkg_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(pkg_ / "sub", fs::perms::none);
  fs::path pkg = pkg_;
  auto body = [pkg] {
    // Root reads every folder: look as another user.
    if (::geteuid() == 0) {
      ASSERT_EQ(::seteuid(65534), 0);
    }
    ZipPackage p;
    p.load(pkg);
    auto h = p.calc_hash();
    ASSERT_FALSE(h.has_value());
    EXPECT_TRUE(h.error().msg().starts_with("read dir error! dir=")) << h.error().msg();
  };
  // The body may change the effective user id, which is process-wide, so it runs through
  // VESK_ISOLATED.
  VESK_ISOLATED(body());
  // TearDown restores only the top folder, so "sub" has to be made accessible again here.
  fs::permissions(pkg_ / "sub", fs::perms::owner_all);
}

}  // namespace
}  // namespace vesk_util
