/*
 * Runs the on-disk chunk cache against a real temporary folder, driving its coroutines to their
 * end with block_on. The test data is a seeded byte pattern, and its hash and length make the
 * chunk id, so a test can compare the file on disk with what it put. Several tests plant files by
 * hand at the path the cache itself reports and then check what a later put does with them. The
 * racing test calls the synchronous put from plain threads instead.
 */
#include "vesk_chunk_cache/local_chunk_cache.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "vesk_base/crypto/hash.h"
#include "vesk_chunk_lib/mem_chunk.h"
#include "vesk_runtime/runtime.h"
#include "vesk_util/testing/temp_dir.h"

namespace vesk_chunk_cache {
namespace {

using vesk_base::Bytes;
using vesk_base::ZarvyErrorCode;
using vesk_chunk_lib::MemChunk;
using vesk_runtime::block_on;

// Byte i is seed + 7 * i modulo 256, so seed 3 gives 3, 10, 17. The pattern repeats after 256
// bytes, and two different seeds differ at every position.
Bytes data_of(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}
// The length goes into the id beside the hash, which is why a put can refuse a short buffer with a
// length error of its own.
ChunkId id_of(const Bytes& b) { return ChunkId(vesk_base::hash_data(b), static_cast<uint32_t>(b.size())); }
Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened reads as empty bytes, so a missing file shows as a failed
  // comparison and not as an exception.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Every file below the cache's root that is not a chunk under its own name.
std::vector<std::string> strays(const std::filesystem::path& root) {
  std::vector<std::string> out;
  // The iterator throws when the root does not exist, so a caller needs a put that made the
  // folder, or a check of its own first.
  for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string name = e.path().filename().string();
    // Only a leading dot marks a stray, the form the temporary names have; a file with any other
    // name is not reported.
    if (name.front() == '.') out.push_back(name);
  }
  return out;
}

class LocalChunkCacheTest : public vesk_util::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    cache_ = std::make_unique<SingleDiskChunkCache>(dir_ / "c");
  }
  std::unique_ptr<SingleDiskChunkCache> cache_;
};

TEST_F(LocalChunkCacheTest, StoresAChunkUnderItsIdTextMinusTheLastFour) {
  Bytes b = data_of(1000, 3);
  ChunkId id = id_of(b);
  std::string t = id.to_string();
  ASSERT_TRUE(block_on(cache_->put_chunk(id, std::make_unique<MemChunk>(b))).has_value());
  // The layout is spelled out here without the cache's help, so a change that would lose sight of
  // files already on disk fails this test. For an id text "abcdefghij" the path is ij/gh/abcdef.
  auto path = dir_ / "c" / t.substr(t.size() - 2) / t.substr(t.size() - 4, 2) / t.substr(0, t.size() - 4);
  EXPECT_EQ(cache_->get_file_path(id, false), path);
  EXPECT_EQ(read_file(path), b);
  EXPECT_TRUE(*block_on(cache_->is_exist(id)));
  auto back = block_on(cache_->get_chunk(id, ChunkType::MemChunk));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::move(**back).into_vec(), b);
  auto mapped = block_on(cache_->get_chunk(id, ChunkType::MMapChunk));
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ((*mapped)->calculate_id(), id);
  // A type made from code 7 is answered in the mapped form too: the file's path, with no data
  // length filled in.
  auto meta = block_on(cache_->get_chunk_meta(id, chunk_type_from_code(7)));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(std::get<ChunkMeta::MMapChunk>(meta->value).path, path.string());
  EXPECT_FALSE(std::get<ChunkMeta::MMapChunk>(meta->value).data_len.has_value());

  // An empty chunk is an empty file.
  ChunkId empty = id_of({});
  ASSERT_TRUE(block_on(cache_->put_chunk(empty, std::make_unique<MemChunk>(Bytes{}))).has_value());
  EXPECT_EQ(std::filesystem::file_size(cache_->get_file_path(empty, false)), 0u);
}

// No failed put leaves anything under the chunk's name, nor a temporary file.
TEST_F(LocalChunkCacheTest, PutRefusesWhatIsNotTheChunk) {
  Bytes b = data_of(300 * 1024, 9);  // more than one slice
  ChunkId id = id_of(b);
  Bytes changed = b;
  // Flipping one bit keeps the length at 300 KiB, so only the hash can refuse this buffer. The
  // next one is a byte shorter and is refused for its length.
  changed[200 * 1024] ^= 1;
  Bytes shorter(b.begin(), b.end() - 1);
  struct Case {
    const char* what;
    Bytes bytes;
    std::string prefix;
  } cases[] = {
      {"one changed byte", changed, "mismatched chunk hash value! chunk=" + id.to_string() + ", len="},
      {"a short buffer", shorter, "mismatched chunk length: chunk=" + id.to_string() + ", expected="},
  };
  for (auto& c : cases) {
    auto r = block_on(cache_->put_chunk(id, std::make_unique<MemChunk>(c.bytes)));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidData) << c.what;
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // message begins with the prefix. The lengths that follow are left unchecked.
    EXPECT_EQ(r.error().msg().rfind(c.prefix, 0), 0u) << c.what << ": " << r.error().msg();
    EXPECT_FALSE(std::filesystem::exists(cache_->get_file_path(id, false))) << c.what;
    EXPECT_FALSE(*block_on(cache_->is_exist(id))) << c.what;
  }
  // A refused put need not have made the root folder, and listing a missing folder would throw.
  if (std::filesystem::exists(dir_ / "c")) {
    EXPECT_TRUE(strays(dir_ / "c").empty());
  }
}

TEST_F(LocalChunkCacheTest, AFileOfTheWrongLengthIsReplacedAndOneOfTheRightLengthKept) {
  Bytes b = data_of(64, 1);
  ChunkId id = id_of(b);
  // The folder has to be made here, because opening an ofstream creates the file but not its
  // parents.
  auto path = cache_->get_file_path(id, true);
  std::ofstream(path, std::ios::binary) << "partial";  // what a killed writer leaves
  // The planted file has 7 bytes where the id says 64, so it does not count as the chunk.
  EXPECT_FALSE(*block_on(cache_->is_exist(id)));
  ASSERT_TRUE(block_on(cache_->put_chunk(id, std::make_unique<MemChunk>(b))).has_value());
  EXPECT_EQ(read_file(path), b);

  // Right length, wrong bytes: a file the cache did not write; kept as the interface promises.
  Bytes other = data_of(64, 2);
  ChunkId other_id = id_of(other);
  auto other_path = cache_->get_file_path(other_id, true);
  std::ofstream(other_path, std::ios::binary) << std::string(64, 'x');
  // The put reports success without writing: a file of the right length is taken for the chunk,
  // and its bytes are not hashed again.
  ASSERT_TRUE(block_on(cache_->put_chunk(other_id, std::make_unique<MemChunk>(other))).has_value());
  EXPECT_EQ(read_file(other_path), Bytes(64, 'x'));

  // A temporary file of a writer that no longer runs is swept by the next put of that chunk.
  Bytes third = data_of(10, 3);
  ChunkId third_id = id_of(third);
  auto third_path = cache_->get_file_path(third_id, true);
  auto stale = third_path.parent_path() / ("." + third_path.filename().string() + ".tmp.999999999.0");
  // The unnamed stream closes at the end of this statement, so the file is complete on disk before
  // the put looks for leftovers.
  std::ofstream(stale) << "x";
  ASSERT_TRUE(block_on(cache_->put_chunk(third_id, std::make_unique<MemChunk>(third))).has_value());
  EXPECT_FALSE(std::filesystem::exists(stale));
}

TEST_F(LocalChunkCacheTest, PutsOfOneChunkRacingEachOtherLeaveTheChunk) {
  Bytes b = data_of(2 << 20, 5);
  ChunkId id = id_of(b);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      // Each thread wraps its own copy, since the put takes its chunk by mutable reference; the
      // cache object itself is shared by all four.
      MemChunk c(b);
      if (cache_->put_chunk_sync(id, c)) ++ok;
    });
  for (auto& t : threads) t.join();
  // Losing the race is no error: each put must report success, whichever rename came last.
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(read_file(cache_->get_file_path(id, false)), b);
  EXPECT_TRUE(strays(dir_ / "c").empty());
}

TEST_F(LocalChunkCacheTest, DeleteNewAndLookupsOfMissingChunks) {
  Bytes b = data_of(16, 4);
  ChunkId id = id_of(b);
  EXPECT_TRUE(block_on(cache_->delete_chunk(id)).has_value());  // missing: success
  EXPECT_EQ(block_on(cache_->get_chunk(id, ChunkType::MemChunk)).error().code(), ZarvyErrorCode::NotFound);
  EXPECT_EQ(block_on(cache_->get_chunk_meta(id, ChunkType::MMapChunk)).error().code(), ZarvyErrorCode::NotFound);

  auto m = block_on(cache_->new_chunk(id));
  ASSERT_TRUE(m.has_value());
  // A new chunk's file already has the full 16 bytes of the id's length, all zero, until the
  // caller fills it.
  EXPECT_EQ(read_file(cache_->get_file_path(id, false)), Bytes(16, 0));
  EXPECT_EQ(block_on(cache_->new_chunk(id)).error().code(), ZarvyErrorCode::AlreadyExists);
  *m = nullptr;

  // A removal that fails is reported (the folder is made read-only).
  auto folder = cache_->get_file_path(id, false).parent_path();
  ::chmod(folder.c_str(), 0500);
  // Removing a file needs write permission on its folder, not on the file. The mode is put back
  // before the first assertion, because a failing ASSERT leaves the test at once and would leave a
  // folder that cannot be cleaned up.
  auto r = block_on(cache_->delete_chunk(id));
  ::chmod(folder.c_str(), 0700);
  // Root is not bound by the folder's mode, so for root the first delete may succeed; the second
  // then finds nothing, which is a success as well.
  if (::geteuid() != 0) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::IoError);
  }
  EXPECT_TRUE(block_on(cache_->delete_chunk(id)).has_value());
  EXPECT_FALSE(std::filesystem::exists(cache_->get_file_path(id, false)));
}

TEST_F(LocalChunkCacheTest, TheFactoryPlacesTheIsolateAfterChunkCache) {
  struct Case {
    std::string isolate;
    std::optional<std::string> dir;
  } cases[] = {{"", "chunk-cache/default"}, {"x", "chunk-cache/x"}, {"../x", std::nullopt}, {"a/b", std::nullopt}, {"..", std::nullopt}};
  // An isolate must be a single plain folder name: an empty one becomes "default", and one with a
  // slash or made of dots is an error. The folder exists as soon as the factory returns, before
  // any put.
  for (auto& c : cases) {
    auto r = block_on(create_local_chunk_cache(dir_ / "data", c.isolate));
    EXPECT_EQ(r.has_value(), c.dir.has_value()) << c.isolate;
    if (c.dir) {
      EXPECT_TRUE(std::filesystem::is_directory(dir_ / "data" / *c.dir)) << c.isolate;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x"));
}

}  // namespace
}  // namespace vesk_chunk_cache
