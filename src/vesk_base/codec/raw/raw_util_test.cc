/*
 * Checks the helpers that carry values to and from byte vectors, hex text and files, together with
 * the atomic file writer under them. Each file test works in its own TempDir and mostly reads
 * results back with read_all(), which bypasses the codec and so judges the bytes on disk
 * independently. The failure tests also check that old contents survive and that no temporary file
 * is left.
 */
#include "vesk_base/codec/raw/raw_util.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vesk_base/base/log.h"
#include "vesk_base/codec/raw/raw_types.h"

namespace vesk_base {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so the template must be a writable array; path_ keeps its
    // own copy of the result.
    char tmpl[] = "/tmp/vesk_raw_util_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // Also runs when an ASSERT leaves the test early.
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads raw characters, so whitespace bytes are kept. A file that cannot be opened yields an empty
// vector.
Bytes read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

TEST(RawUtil, VecAndHex) {
  EXPECT_EQ(*to_vec(TailedOwnedData()), Bytes());
  EXPECT_EQ(*to_hex(TailedOwnedData()), "");
  EXPECT_EQ(*to_hex(TailedOwnedData(Bytes{0x00, 0xAB})), "00ab");
  EXPECT_EQ(*raw_encode_to_buffer(uint16_t{0x1234}), (Bytes{0x12, 0x34}));
  EXPECT_EQ(hex_encode(Bytes{0x01, 0xEF, 0x7A}), "01ef7a");
}

TEST(RawUtil, CloneFromSliceAndHex) {
  const Bytes extra = {0x00, 0x01, 0x61, 0xEE, 0xEE};
  EXPECT_EQ(*clone_from_slice<std::string>(extra), "a");  // bytes after the value are ignored

  Bytes scratch;
  EXPECT_EQ(*clone_from_hex<uint16_t>("12aB", scratch), 0x12AB);
  EXPECT_THAT(scratch, ElementsAre(0x12, 0xAB));
  // The scratch buffer is resized to zero, so the hex step succeeds and the failure comes from the
  // integer decoder.
  auto empty = clone_from_hex<uint16_t>("", scratch);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().code(), ZarvyErrorCode::OutOfLimit);
  for (std::string_view bad : {"123", "12 4", "1g", "zz"}) {
    auto r = clone_from_hex<uint8_t>(bad, scratch);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::HexError) << bad;
    EXPECT_TRUE(r.error().msg().starts_with("hex error: ")) << r.error().msg();
    ASSERT_TRUE(r.error().origin().has_value());
    EXPECT_EQ(r.error().origin()->kind, ZarvyOriginError::Kind::HexError);
  }
  // Positions count from 0, and an unprintable character is shown escaped. The last text is split
  // into two literals because \x would otherwise take the following 0 as a further digit.
  const std::pair<std::string_view, std::string_view> texts[] = {
      {"123", "hex error: Odd number of digits"},
      {"0g", "hex error: Invalid character 'g' at position 1"},
      {"12 4", "hex error: Invalid character ' ' at position 2"},
      {std::string_view("\x01" "0", 2), "hex error: Invalid character '\\x01' at position 0"},
  };
  for (const auto& [bad, text] : texts) {
    auto r = clone_from_hex<uint8_t>(bad, scratch);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().msg(), text);
  }
  const Bytes seven = {7, 8};
  // Unlike clone_from_slice, this returns the unread bytes as well.
  auto opt = raw_decode_with_option<uint8_t>(seven, RawDecodeOption{});
  EXPECT_EQ(opt->first, 7);
  EXPECT_THAT(opt->second, ElementsAre(8));
}

TEST(RawUtil, EncodeToFileReplacesWholeFileWithTheCallersMode) {
  TempDir dir;
  const fs::path p = dir.path() / "device.sec";
  { std::ofstream(p) << std::string(100, 'x'); }
  // The old file is deliberately wider than 0600, so the later mode check shows that the mode
  // comes from the call, not from the file being replaced.
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  const std::string value = "key";
  auto n = encode_to_file(value, p, 0600);
  ASSERT_TRUE(n.has_value()) << n.error().to_string();
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(read_all(p), (Bytes{0x00, 0x03, 'k', 'e', 'y'}));  // the old tail is gone
  EXPECT_EQ(fs::file_size(p), *n);
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);  // no temporary left

  // Must start empty: file bytes are appended but decoding begins at the front, so older contents
  // would be decoded instead.
  Bytes buf;
  Bytes trailing = *to_vec(value);
  trailing.push_back(0xEE);
  ASSERT_TRUE(write_file_atomic(p, trailing, 0600).has_value());
  auto back = decode_from_file<std::string>(p, buf);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first, "key");
  EXPECT_EQ(back->second, 5u);  // the used length, not the file's
  EXPECT_EQ(buf.size(), 6u);
}

TEST(RawUtil, FileFailures) {
  TempDir dir;
  Bytes buf;
  auto missing = decode_from_file<uint8_t>(dir.path() / "none", buf);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), ZarvyErrorCode::NotFound);
  EXPECT_TRUE(missing.error().msg().starts_with("io_error: ")) << missing.error().msg();

  const fs::path empty = dir.path() / "empty";
  ASSERT_TRUE(write_file_atomic(empty, {}, 0644).has_value());
  // Reuses the buffer of the failed read above; had that left two bytes behind, this decode would
  // succeed.
  auto short_read = decode_from_file<uint16_t>(empty, buf);
  ASSERT_FALSE(short_read.has_value());
  EXPECT_EQ(short_read.error().msg(), "not enough buffer for u16");

  auto no_parent = encode_to_file(uint8_t{1}, dir.path() / "no" / "such", 0600);
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_EQ(no_parent.error().code(), ZarvyErrorCode::NotFound);

  // A failed encode leaves the old file as it was.
  const fs::path keep = dir.path() / "keep";
  ASSERT_TRUE(write_file_atomic(keep, Bytes{1, 2, 3}, 0600).has_value());
  log::ScopedCapture cap;
  // 70000 bytes exceed the 65535 limit, so encoding fails before the file writer is reached.
  auto too_long = encode_to_file(std::string(70000, 'x'), keep, 0600);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(read_all(keep), (Bytes{1, 2, 3}));
}

TEST(AtomicFile, FailedReplaceKeepsOldContents) {
  TempDir dir;
  const fs::path p = dir.path() / "identity";
  ASSERT_TRUE(write_file_atomic(p, Bytes{1, 2}, 0644).has_value());
  // Renaming over a non-empty folder fails after the temporary was fully written.
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  { std::ofstream(folder / "x") << "x"; }
  auto r = write_file_atomic(folder, Bytes{9}, 0644);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().msg().starts_with("io_error: ")) << r.error().msg();
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 2);  // temporary removed
  EXPECT_EQ(read_all(p), (Bytes{1, 2}));
}

TEST(AtomicFile, KeyFileIsNeverWiderThanItsMode) {
  TempDir dir;
  const fs::path p = dir.path() / "k.sec";
  // The umask is cleared so that it cannot mask off excess permission bits and hide them from the
  // check. It belongs to the whole process, so it is restored before the ASSERT, which could
  // return early.
  const mode_t old = ::umask(0);
  auto r = write_file_atomic(p, Bytes{1}, 0600);
  ::umask(old);
  ASSERT_TRUE(r.has_value());
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace vesk_base
