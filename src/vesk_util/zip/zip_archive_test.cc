/*
 * Checks the ZIP reader against archives made by outside tools, archives made in memory by
 * make_test_zip, and copies whose bytes are patched by hand. Most tests build an archive, open it,
 * then read or extract entries and compare the result with the data they started from. Refusals
 * are matched by a piece of the error message, so rewording a message in the reader can break a
 * test here. The foreign-tool tests need zip, bsdtar and python3 on the machine and share one
 * source tree, while the extraction tests work in a temporary folder and also look at what must
 * not have been written.
 */
#include "vesk_util/zip/zip_archive.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "vesk_util/testing/temp_dir.h"
#include "vesk_util/testing/zip_writer.h"

namespace vesk_util {
namespace {

namespace fs = std::filesystem;
using testing::make_test_zip;
using testing::TestZipEntry;
using testing::TestZipOptions;
using vesk_base::ZarvyErrorCode;

// A file that cannot be opened reads as an empty string, so a comparison with non-empty data is
// what reveals it.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// Every regular file below `root`, by relative path.
std::map<std::string, std::string> tree(const fs::path& root) {
  // Keys are relative to `root`, in the same form as the keys of files_, so the two maps can be
  // compared directly.
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    // Folders are not recorded, so a missing or extra empty folder does not show in a comparison.
    // is_regular_file() follows links, so a link to a regular file would be listed as well.
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_file(e.path());
  }
  return out;
}

// The standard fixes the output of mt19937 for a given seed, so each run gets the same bytes.
// Values lie between 32 and 95, that is 6 bits of information per byte.
std::string pseudo_random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() % 64 + 32);  // compressible, but not trivially
  return s;
}

// Uses EXPECT because gtest's ASSERT macros only work in functions returning void. Meant for
// archives that must open; tests of a refused open call ZipArchive::open_memory themselves.
ZipArchive open_mem(const std::vector<uint8_t>& bytes, const ZipLimits& limits = {}) {
  auto z = ZipArchive::open_memory(bytes, limits);
  EXPECT_TRUE(z.has_value()) << (z ? "" : z.error().to_string());
  return std::move(z).value();
}

// Keeps the same set of files twice, on disk below src_ for the tools to pack and in files_ as the
// expected contents.
class ZipForeignTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    src_ = dir_ / "src";
    // Besides ordinary data the set has a zero-length file, nested folders and a name with a space
    // and a non-ASCII letter. Adding a file here extends every check made by check_archive.
    files_ = {{"a.txt", std::string(5000, 'a') + "end\n"},
              {"sub/b.bin", pseudo_random(300000, 7)},
              {"sub/deep/empty", ""},
              {"sp ace/ü.txt", "unicode name\n"}};
    for (auto& [name, data] : files_) write_file(src_ / name, data);
    // Gives the tools a folder without files to pack. It is not in files_, and tree() would not
    // report it either.
    fs::create_directories(src_ / "emptydir");
  }

  // Reads the archive through the file source and through the memory source, then extracts it
  // whole. A failed ASSERT returns from this function only, so the caller's loop goes on to the
  // next tool, and `label` tells which one failed.
  void check_archive(const fs::path& zip_path, const std::string& label) {
    SCOPED_TRACE(label);
    auto z = ZipArchive::open_file(zip_path);
    ASSERT_TRUE(z.has_value()) << z.error().to_string();
    // Must outlive `m`, because open_memory_view borrows these bytes instead of copying them.
    std::vector<uint8_t> bytes;
    {
      std::string s = read_file(zip_path);
      bytes.assign(s.begin(), s.end());
    }
    auto m = ZipArchive::open_memory_view(bytes);
    ASSERT_TRUE(m.has_value()) << m.error().to_string();
    ASSERT_EQ(z->size(), m->size());
    for (auto& [name, data] : files_) {
      auto i = z->find(name);
      ASSERT_TRUE(i.has_value()) << name;
      EXPECT_EQ(z->entry(*i).uncompressed_size, data.size());
      auto got = z->read_all(*i);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, data) << name;
      // Dereferencing find() without a check relies on `m` listing the same names as `z`, since
      // both parse the same bytes.
      auto got_mem = m->read_all(*m->find(name));
      ASSERT_TRUE(got_mem.has_value()) << got_mem.error().to_string();
      EXPECT_EQ(*got_mem, data) << name;
    }
    // A new folder for each call, so files left by an earlier archive cannot hide one that this
    // archive failed to extract.
    fs::path out = dir_ / ("out_" + std::to_string(counter_++));
    auto st = z->extract_to(out, zip_safe_name);
    ASSERT_TRUE(st.has_value()) << st.error().to_string();
    // Comparing whole maps catches extra files as well as missing or altered ones.
    EXPECT_EQ(tree(out), files_);
  }

  fs::path src_;
  // Relative path to contents: what each archive must give back.
  std::map<std::string, std::string> files_;
  int counter_ = 0;
};

TEST_F(ZipForeignTest, ArchivesOfOtherToolsReadFromFileAndMemory) {
  // Python's zipfile: stored, deflate, bzip2, ZIP64 records, and data descriptors (written to a
  // pipe, which cannot seek back to fill in the sizes).
  write_file(dir_ / "mk.py", R"(import os, sys, zipfile
mode, out = sys.argv[1], sys.argv[2]
comp = {'stored': zipfile.ZIP_STORED, 'deflate': zipfile.ZIP_DEFLATED, 'bzip2': zipfile.ZIP_BZIP2,
        'zip64': zipfile.ZIP_DEFLATED, 'pipe': zipfile.ZIP_DEFLATED}[mode]
target = sys.stdout.buffer if mode == 'pipe' else out
with zipfile.ZipFile(target, 'w', compression=comp) as z:
    for root, dirs, files in os.walk('.'):
        for d in dirs:
            z.write(os.path.join(root, d)[2:])
        for f in files:
            p = os.path.join(root, f)[2:]
            if mode == 'zip64':
                with open(p, 'rb') as src, z.open(p, 'w', force_zip64=True) as dst:
                    dst.write(src.read())
            else:
                z.write(p)
)");
  struct Case {
    std::string label, cmd;
  };
  std::string py = "python3 " + (dir_ / "mk.py").string();
  // Commands run inside src_, so "../t.zip" is dir_/t.zip and the archive stays out of the tree
  // being packed. The bsdtar cases name their input with * rather than a dot, which keeps a
  // leading "./" out of the entry names that find() must match byte for byte.
  std::vector<Case> cases = {
      {"zip deflate", "zip -q -r -X ../t.zip ."},
      {"zip stored", "zip -q -r -0 ../t.zip ."},
      {"zip bzip2", "zip -q -r -Z bzip2 ../t.zip ."},
      {"zip to a pipe (data descriptors)", "zip -q -r - . | cat > ../t.zip"},
      {"python stored", py + " stored ../t.zip"},
      {"python deflate", py + " deflate ../t.zip"},
      {"python bzip2", py + " bzip2 ../t.zip"},
      {"python force_zip64", py + " zip64 ../t.zip"},
      {"python data descriptors", py + " pipe - | cat > ../t.zip"},
      {"bsdtar deflate", "bsdtar --format zip -cf ../t.zip *"},
      {"bsdtar stored", "bsdtar --format zip --options zip:compression=store -cf ../t.zip *"},
  };
  for (auto& c : cases) {
    // zip adds to an archive that already exists, so the file of the previous case has to go
    // first. It also means that a command that writes nothing cannot pass on an old result.
    fs::remove(dir_ / "t.zip");
    ASSERT_EQ(run("cd '" + src_.string() + "' && " + c.cmd), 0) << c.label;
    check_archive(dir_ / "t.zip", c.label);
  }
}

TEST_F(ZipForeignTest, EncryptedEntryOfInfoZipIsRefused) {
  ASSERT_EQ(run("cd '" + src_.string() + "' && zip -q -P secret ../e.zip a.txt"), 0);
  auto z = ZipArchive::open_file(dir_ / "e.zip");
  // Opening has to succeed: encryption is a matter of the single entry, which stays listed and is
  // refused only when read.
  ASSERT_TRUE(z.has_value());
  ASSERT_TRUE(z->entry(0).is_encrypted());
  auto r = z->read_all(0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::ZipError);
  EXPECT_NE(r.error().msg().find("encrypted"), std::string::npos);
}

// One entry over 4 GiB, streamed by Python into ZIP64 records; read back in full.
TEST_F(ZipForeignTest, EntryOverFourGiB) {
  // The block is 256 * 16384 bytes, or 4 MiB. Writing it 1025 times gives 4100 MiB, which is 4 MiB
  // more than a 32-bit size field can span.
  write_file(dir_ / "big.py", R"(import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', compression=zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    z.writestr('small.txt', b'before')
    with z.open('big.bin', 'w', force_zip64=True) as f:
        b = bytes(range(256)) * 16384
        for i in range(1025):
            f.write(b)
    z.writestr('after.txt', b'after')
)");
  ASSERT_EQ(run("python3 '" + (dir_ / "big.py").string() + "' '" + (dir_ / "big.zip").string() + "'"), 0);
  ZipLimits limits;
  // Zero switches the ratio check off, which such repetitive data would otherwise be likely to
  // trip. It equals the default and is spelled out so that the test does not depend on it.
  limits.max_ratio = 0;
  auto z = ZipArchive::open_file(dir_ / "big.zip", limits);
  ASSERT_TRUE(z.has_value()) << z.error().to_string();
  auto i = z->find("big.bin");
  ASSERT_TRUE(i.has_value());
  const uint64_t expect = uint64_t{1025} * 4 * 1024 * 1024;
  EXPECT_EQ(z->entry(*i).uncompressed_size, expect);
  auto r = z->open_entry(*i);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // Streams through a 1 MiB buffer, as read_all would hold the whole 4 GiB in memory.
  std::vector<uint8_t> buf(1 << 20);
  uint64_t total = 0;
  for (;;) {
    auto n = r->read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().to_string();
    // read() returns 0 only after the size and CRC-32 have been checked, so leaving the loop here
    // also means that the content matched.
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, expect);
  // Reads an entry stored behind the large one, so its recorded position has to be right as well.
  EXPECT_EQ(z->read_all(*z->find("after.txt")).value(), "after");
}

TEST(ZipArchiveTest, EveryMethodAndZip64RecordsFromTheFixtureWriter) {
  std::string text = pseudo_random(100000, 3);
  // Flag value 8 sets bit 3, the ZIP mark for sizes that follow the data in a descriptor; the
  // reader must take them from the central directory.
  std::vector<TestZipEntry> entries = {
      {.name = "stored", .data = text, .method = 0},
      {.name = "deflate", .data = text, .method = 8},
      {.name = "bzip2", .data = text, .method = 12},
      {.name = "zstd", .data = text, .method = 93},
      {.name = "empty", .data = "", .method = 93},
      {.name = "descriptor", .data = text, .method = 8, .flags = 8},
  };
  // Two zstd frames one after the other make one entry.
  std::string two = vesk_util::testing::test_compress(93, "first ") + vesk_util::testing::test_compress(93, "second");
  // `data` is what the read must return, 12 bytes, while the stored stream consists of two frames
  // of 6 bytes each. A decoder stopping at the end of the first frame would come up short.
  entries.push_back({.name = "zstd2", .data = "first second", .method = 93, .raw_compressed = two});
  for (bool zip64 : {false, true}) {
    // With the non-empty prefix the archive starts 17 bytes into the source, so the reader has to
    // shift the recorded offsets to find the directory and the data.
    for (std::string prefix : {"", "#!/bin/sh\nexit 0\n"}) {
      SCOPED_TRACE("zip64=" + std::to_string(zip64) + " prefix=" + std::to_string(prefix.size()));
      auto z = open_mem(make_test_zip(entries, {.zip64 = zip64, .comment = "c", .prefix = prefix}));
      ASSERT_EQ(z.size(), entries.size());
      EXPECT_EQ(z.comment(), "c");
      for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(z.entry(i).name, entries[i].name);
        auto got = z.read_all(i);
        ASSERT_TRUE(got.has_value()) << entries[i].name << ": " << got.error().to_string();
        EXPECT_EQ(*got, entries[i].data) << entries[i].name;
      }
    }
  }
}

TEST(ZipArchiveTest, RawNamesExtraFieldsAndDuplicates) {
  // The record carries id 1, which is the ZIP64 id, so it is one the reader has cause to look at.
  // The explicit length is needed because the literal contains a NUL and would otherwise end after
  // one byte.
  std::string bad_extra("\x01\x00\xff\xff", 4);  // a record claiming more bytes than the field has
  // Two little-endian fields, the id 0x6d65 and the length 3, followed by exactly three bytes.
  std::string good_extra = std::string("\x65\x6d\x03\x00", 4) + "abc";
  auto z = open_mem(make_test_zip({
      {.name = "dup", .data = "first", .extra = good_extra},
      {.name = "bad", .data = "x", .extra = bad_extra},
      {.name = "dup", .data = "second"},
      {.name = std::string("\xff\xfe", 2), .data = "raw"},
  }));
  ASSERT_EQ(z.size(), 4u);
  EXPECT_EQ(z.entry(0).extra, good_extra);
  EXPECT_EQ(z.entry(1).extra, bad_extra);
  EXPECT_EQ(z.read_all(1).value(), "x");
  // Lookup by name gives the first duplicate; the later one can be reached only by its index, as
  // the next line does.
  EXPECT_EQ(z.find("dup"), 0u);
  EXPECT_EQ(z.read_all(2).value(), "second");
  EXPECT_EQ(z.find(std::string("\xff\xfe", 2)), 3u);
  EXPECT_FALSE(z.find("missing").has_value());
}

TEST(ZipArchiveTest, DamagedAndLyingArchivesAreRefused) {
  std::string data = pseudo_random(20000, 1);
  auto good = make_test_zip({{.name = "a", .data = data}, {.name = "b", .data = "bb"}});
  // `open_fails` tells whether the refusal comes from opening or only from reading entry 0, and
  // `text` must appear in the message.
  struct Case {
    std::string label;
    std::vector<uint8_t> bytes;
    bool open_fails;
    std::string text;
  };
  // Edits a fresh copy, so the cases do not add up and `good` stays intact.
  auto with = [&](auto edit) {
    auto b = good;
    edit(b);
    return b;
  };
  // Writes `v` in little-endian order, as ZIP stores numbers. The four bytes from `at` must lie
  // inside the vector.
  auto patch32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
  };
  // Without a comment the end record is the last 22 bytes. Hence size - 6 is its byte 16, the
  // directory's offset, and size - 12 is its byte 10, the total entry count: 0xff followed by 0x00
  // claims 255 entries where the directory has two.
  std::vector<Case> cases = {
      {"truncated to half", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2), true,
       "end of central directory"},
      {"truncated end record", std::vector<uint8_t>(good.begin(), good.end() - 5), true, "end of central directory"},
      {"central directory beyond the file", with([&](auto& b) { patch32(b, b.size() - 6, 0x7fffffff); }), true,
       "central directory outside"},
      {"entry count beyond the directory",
       with([&](auto& b) { b[b.size() - 12] = 0xff, b[b.size() - 11] = 0x00; }), true, "entry count"},
      {"crc mismatch", make_test_zip({{.name = "a", .data = data, .crc = 1234}}), false, "CRC-32 mismatch"},
      {"declared shorter than the data", make_test_zip({{.name = "a", .data = data, .declared_size = 100}}), false,
       "longer than its declared size"},
      {"declared longer than the data", make_test_zip({{.name = "a", .data = data, .declared_size = 30000}}), false,
       "shorter than its declared size"},
      {"compressed data cut short",
       make_test_zip({{.name = "a", .data = data, .raw_compressed = vesk_util::testing::test_compress(8, data).substr(0, 500)}}),
       false, "truncated"},
      {"garbage deflate data", make_test_zip({{.name = "a", .data = data, .raw_compressed = std::string(300, '\xff')}}),
       false, "corrupt"},
      {"encrypted flag", make_test_zip({{.name = "a", .data = data, .flags = 1}}), false, "encrypted"},
      {"unknown method (lzma)", make_test_zip({{.name = "a", .data = data, .method = 14}}), false, "method 14"},
      {"local header offset into the directory",
       with([&](auto& b) {
         // The first central record starts after both entries; point entry 0 at it.
         size_t cd = b.size() - 22 - (46 + 1) * 2;
         // `cd` lies 116 bytes before the end: 22 for the end record and 2 * 47 for two records of
         // 46 fixed bytes plus a one-letter name. Byte 42 of a central record is its local header
         // offset, so longer names in `good` would call for a new calculation.
         patch32(b, cd + 42, static_cast<uint32_t>(cd));
       }),
       false, "local header"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto z = ZipArchive::open_memory(c.bytes);
    if (c.open_fails) {
      ASSERT_FALSE(z.has_value());
      EXPECT_EQ(z.error().code(), ZarvyErrorCode::ZipError);
      EXPECT_NE(z.error().msg().find(c.text), std::string::npos) << z.error().msg();
      continue;
    }
    // Damage confined to one entry must not prevent opening; it shows when that entry is read,
    // which is why these cases all spoil entry 0.
    ASSERT_TRUE(z.has_value()) << z.error().to_string();
    auto r = z->read_all(0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::ZipError);
    EXPECT_NE(r.error().msg().find(c.text), std::string::npos) << r.error().msg();
  }
}

class ZipExtractTest : public TempDirTest {};

TEST_F(ZipExtractTest, HostileNamesLinksAndModesStayInsideTheDestination) {
  fs::create_directories(dir_ / "outside");
  // The order of the last two entries matters: "ro/" comes before "ro/f", so applying the folder's
  // read-only mode at once would keep an ordinary user from creating the file in it.
  auto z = open_mem(make_test_zip({
      {.name = "../x", .data = "dotdot"},
      {.name = "/etc/x", .data = "abs"},
      {.name = "a\\b", .data = "backslash"},
      {.name = std::string("n\0ul", 4), .data = "nul"},
      {.name = "../../..", .data = "nothing"},
      {.name = "link", .data = "/etc/passwd", .unix_mode = S_IFLNK | 0777},
      {.name = "fifo", .data = "", .unix_mode = S_IFIFO | 0644},
      {.name = "suid", .data = "#!/bin/sh\n", .unix_mode = S_IFREG | 06755},
      {.name = "ro/", .data = "", .unix_mode = S_IFDIR | 01555},
      {.name = "ro/f", .data = "in a read-only folder", .unix_mode = S_IFREG | 0444},
  }));
  fs::path out = dir_ / "out";
  auto st = z.extract_to(out, zip_safe_name);
  ASSERT_TRUE(st.has_value()) << st.error().to_string();
  EXPECT_EQ(tree(out), (std::map<std::string, std::string>{{"x", "dotdot"},
                                                            {"etc/x", "abs"},
                                                            {"a/b", "backslash"},
                                                            {"n", "nul"},
                                                            {"suid", "#!/bin/sh\n"},
                                                            {"ro/f", "in a read-only folder"}}));
  // symlink_status looks at the link itself. A plain exists() would follow it and report a
  // dangling link as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / "link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / "fifo")));
  // The three are "../../..", which the policy maps to nothing, the symbolic link and the fifo.
  EXPECT_EQ(st->skipped, 3u);
  struct stat s {};
  ASSERT_EQ(::stat((out / "suid").c_str(), &s), 0);
  // The recorded 06755 loses its setuid and setgid bits and keeps 0755. Comparing under 07777
  // makes sure the special bits are looked at too.
  EXPECT_EQ(s.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((out / "ro").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0555u);
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
  // Gives the owner write access again, as an ordinary user could not delete "ro/f" from a
  // read-only folder when the temporary tree is removed.
  fs::permissions(out / "ro", fs::perms::owner_all);
}

TEST_F(ZipExtractTest, NeverWritesThroughALinkInTheDestination) {
  fs::create_directories(dir_ / "outside");
  fs::create_directories(dir_ / "out");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "out" / "evil");
  // The target does not exist, so an ordinary creating open would follow the link and make the
  // file in "outside".
  fs::create_symlink(dir_ / "outside" / "f", dir_ / "out" / "file");
  // The first name has the link as a parent folder, the second as the final component.
  for (std::string name : {"evil/x", "file"}) {
    SCOPED_TRACE(name);
    auto z = open_mem(make_test_zip({{.name = name, .data = "escape"}}));
    auto st = z.extract_to(dir_ / "out", zip_safe_name);
    EXPECT_FALSE(st.has_value());
    EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
  }
}

TEST_F(ZipExtractTest, EnclosedPolicyRefusesEscapesBeforeWriting) {
  // "a/../../x" goes one level down and two up, ending above the top. The harmless "ok" stands
  // first so that a refusal made midway would leave it on disk.
  auto z = open_mem(make_test_zip({{.name = "ok", .data = "1"}, {.name = "a/../../x", .data = "2"}}));
  auto st = z.extract_to(dir_ / "out", zip_enclosed_name);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().code(), ZarvyErrorCode::InvalidData);
  // Holds only if the policy is asked about all names before the first entry is written.
  EXPECT_FALSE(fs::exists(dir_ / "out" / "ok"));
}

TEST(ZipNamePolicyTest, SafeAndEnclosedNames) {
  struct Case {
    std::string raw;
    std::optional<std::string> safe;      // nullopt: maps to nothing
    std::optional<std::string> enclosed;  // nullopt: refused (or nothing for "")
  };
  // The explicit length 7 keeps the bytes after the NUL in that name. Without it the case would
  // test plain "x", which the enclosed policy has no reason to refuse.
  std::vector<Case> cases = {
      {"a/b.txt", "a/b.txt", "a/b.txt"},
      {"../x", "x", std::nullopt},
      {"/etc/x", "etc/x", std::nullopt},
      {"a/../b", "a/b", "a/../b"},
      {"a/../../b", "a/b", std::nullopt},
      {"./a//b/", "a/b", "./a//b/"},
      {"a\\b", "a/b", "a\\b"},
      {std::string("x\0/../y", 7), "x", std::nullopt},
      {"..", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto s = zip_safe_name(c.raw);
    // The safe policy must succeed for every name here: one with nothing left gives an empty
    // optional, not an error.
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->has_value() ? std::optional<std::string>((*s)->string()) : std::nullopt, c.safe);
    auto e = zip_enclosed_name(c.raw);
    if (c.enclosed) {
      ASSERT_TRUE(e.has_value());
      ASSERT_TRUE(e->has_value());
      EXPECT_EQ((*e)->string(), *c.enclosed);
    } else {
      // The table uses nullopt both for a refused name and for one that maps to nothing, so either
      // answer is accepted.
      EXPECT_TRUE(!e.has_value() || !e->has_value());
    }
  }
}

TEST_F(ZipExtractTest, BombsAreRefusedBeforeAnythingIsWritten) {
  // A small entry first, so a refusal after it would show as a written file.
  std::string zeros(64 << 20, '\0');
  // Zeros compress past any ratio a guard could pick, and are honest: they unpack.
  auto zeros_zip = make_test_zip({{.name = "first", .data = "x"}, {.name = "zeros", .data = zeros, .method = 12}});
  {
    auto z = open_mem(zeros_zip);
    auto st = z.extract_to(dir_ / "zeros", zip_safe_name);
    ASSERT_TRUE(st.has_value()) << st.error().to_string();
    EXPECT_EQ(fs::file_size(dir_ / "zeros" / "zeros"), zeros.size());
  }
  // What an entry declares is what it may produce, and a declaration past the free space (the
  // total cap lifted here) is refused before the first entry is written.
  std::string few = vesk_util::testing::test_compress(8, std::string(1024, '\0'));
  // The entry declares 2^50 bytes, which needs a ZIP64 field, while its stream unpacks to only
  // 1024.
  auto declared_bomb = make_test_zip(
      {{.name = "first", .data = "x"}, {.name = "bomb", .data = "", .declared_size = uint64_t{1} << 50, .raw_compressed = few}},
      {.zip64 = true});
  {
    ZipLimits lifted;
    // The default cap is 2^38 bytes, so it has to be lifted to let the archive open and reach the
    // free-space check. The case assumes a file system with less than 2^50 bytes free.
    lifted.max_total_size = UINT64_MAX;
    auto z = open_mem(declared_bomb, lifted);
    auto st = z.extract_to(dir_ / "out", zip_safe_name);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().msg().find("not enough free space"), std::string::npos) << st.error().msg();
    EXPECT_FALSE(fs::exists(dir_ / "out" / "first"));
    // Under the default total cap it is not even opened.
    auto capped = ZipArchive::open_memory(declared_bomb);
    ASSERT_FALSE(capped.has_value());
    EXPECT_NE(capped.error().msg().find("too large"), std::string::npos);
  }
  // 42-style: an archive of archives, each declaring far more than it holds. Opening an inner
  // one is refused by the total-size limit; nothing is ever unpacked recursively.
  std::vector<TestZipEntry> inner_entries;
  // Each inner archive declares 16 * 16 MiB = 256 MiB.
  for (int i = 0; i < 16; ++i) inner_entries.push_back({.name = "z" + std::to_string(i), .data = zeros.substr(0, 16 << 20)});
  auto inner = make_test_zip(inner_entries);
  std::vector<TestZipEntry> outer_entries;
  for (int i = 0; i < 16; ++i) {
    outer_entries.push_back({.name = "i" + std::to_string(i) + ".zip", .data = std::string(inner.begin(), inner.end())});
  }
  ZipLimits limits;
  // 128 MiB is half of what an inner archive declares. The outer one still opens, because it
  // counts the inner archives at their own packed size.
  limits.max_total_size = 128 << 20;
  auto outer = open_mem(make_test_zip(outer_entries), limits);
  auto inner_bytes = outer.read_all(0);
  ASSERT_TRUE(inner_bytes.has_value());
  auto z = ZipArchive::open_memory(std::vector<uint8_t>(inner_bytes->begin(), inner_bytes->end()), limits);
  ASSERT_FALSE(z.has_value());
  EXPECT_NE(z.error().msg().find("too large"), std::string::npos);
  // Overlapping entries: many central records sharing one entry's data.
  auto one = make_test_zip({{.name = "a", .data = zeros.substr(0, 1 << 20)}});
  // Everything before the central directory: the size less the 22-byte end record and one central
  // record of 46 bytes plus a one-letter name.
  size_t local_len = one.size() - 22 - 46 - 1;
  std::vector<uint8_t> overlap(one.begin(), one.begin() + local_len);
  std::vector<uint8_t> rec(one.begin() + local_len, one.end() - 22);
  // The copies are identical, so all 200 records point at the same local header and data.
  for (int i = 0; i < 200; ++i) overlap.insert(overlap.end(), rec.begin(), rec.end());
  std::vector<uint8_t> end(one.end() - 22, one.end());
  // Bytes 8 and 10 are the low halves of the entry counts for this disk and in total. 200 fits in
  // one byte, so the high halves stay zero.
  end[8] = end[10] = 200;
  uint32_t cd_size = static_cast<uint32_t>(rec.size() * 200);
  // Bytes 12 to 15 hold the directory's size, now 47 * 200 = 9400. Its offset needs no change, as
  // the directory still begins at local_len.
  for (int k = 0; k < 4; ++k) end[12 + k] = static_cast<uint8_t>(cd_size >> (8 * k));
  overlap.insert(overlap.end(), end.begin(), end.end());
  // The declared sum is 200 * 1 MiB, above the 128 MiB cap, although the data is stored just once.
  auto ov = ZipArchive::open_memory(overlap, limits);
  ASSERT_FALSE(ov.has_value());
  EXPECT_NE(ov.error().msg().find("too large"), std::string::npos);
}

// An archive held inside another (stored, so its bytes lie there whole) must not read as the
// outer one when the outer is cut: with exact bounds, bytes after the end record or before the
// directory's recorded place refuse the archive; without, they are tolerated as before.
TEST(ZipArchiveTest, ExactBoundsRefuseWhatSurroundsTheArchive) {
  auto inner = make_test_zip({{.name = "key", .data = "secret"}});
  auto outer = make_test_zip({{.name = "kd.zip", .data = std::string(inner.begin(), inner.end()), .method = 0},
                              {.name = "after", .data = pseudo_random(4000, 2)}});
  // Cut right after the inner archive: its end record then ends the file.
  auto at = std::search(outer.begin(), outer.end(), inner.begin(), inner.end());
  // The search finds the inner archive only because method 0 stores it unchanged.
  ASSERT_NE(at, outer.end());
  const std::vector<uint8_t> cut_at_inner_end(outer.begin(), at + inner.size());
  std::vector<uint8_t> cut_with_tail = cut_at_inner_end;
  // With 100 bytes behind it the end record no longer closes the source, so the default mode has
  // to look for it further back.
  cut_with_tail.insert(cut_with_tail.end(), 100, 'z');
  auto with_prefix = make_test_zip({{.name = "a", .data = "a"}}, {.prefix = "stub"});
  ZipLimits exact;
  exact.exact_bounds = true;
  // `bytes` is a reference, so the vectors above have to live as long as the table.
  struct Case {
    const char* label;
    const std::vector<uint8_t>& bytes;
    bool loose_opens;
  } cases[] = {{"cut at the inner end", cut_at_inner_end, true},
               {"cut with bytes after", cut_with_tail, true},
               {"bytes before", with_prefix, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // In the two cut cases it is the inner archive that opens under default limits, with the
    // remains of the outer one counting as prepended bytes.
    EXPECT_EQ(ZipArchive::open_memory(c.bytes).has_value(), c.loose_opens);
    auto z = ZipArchive::open_memory(c.bytes, exact);
    ASSERT_FALSE(z.has_value());
    EXPECT_EQ(z.error().code(), ZarvyErrorCode::ZipError);
  }
  // The uncut outer archive satisfies exact bounds even with a complete archive inside it. Two
  // entries show that the outer one was read, as the inner has one.
  auto whole = ZipArchive::open_memory(outer, exact);
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  EXPECT_EQ(whole->size(), 2u);
}

TEST(ZipArchiveTest, TooManyEntries) {
  // One entry over the limit of 10. They are empty, so the size cap cannot be what refuses the
  // archive.
  std::vector<TestZipEntry> entries(11, TestZipEntry{.name = "e", .data = ""});
  ZipLimits limits;
  limits.max_entries = 10;
  auto z = ZipArchive::open_memory(make_test_zip(entries), limits);
  ASSERT_FALSE(z.has_value());
  EXPECT_NE(z.error().msg().find("too many entries"), std::string::npos);
}

}  // namespace
}  // namespace vesk_util
