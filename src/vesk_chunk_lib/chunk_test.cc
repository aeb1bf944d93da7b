/*
 * Checks the chunk kinds against real files, a real shared-memory region and a second process.
 * Coroutine operations are run to their end with block_on, so the tests read as plain sequential
 * code. Test data counts up from 1, which makes a wrong offset visible in the compared bytes. File
 * tests work below the fixture's dir_, and the shared region's name carries the process id to keep
 * parallel runs apart.
 */
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <numeric>

#include <gtest/gtest.h>

#include "vesk_base/crypto/hash.h"
#include "vesk_chunk_lib/mem_chunk.h"
#include "vesk_chunk_lib/mmap_chunk.h"
#include "vesk_chunk_lib/shared_mem_chunk.h"
#include "vesk_runtime/runtime.h"
#include "vesk_util/testing/temp_dir.h"

namespace vesk_chunk_lib {
namespace {

using vesk_runtime::block_on;

Bytes seq(size_t n) {
  Bytes b(n);
  // seq(4) is 1, 2, 3, 4; after 255 the byte wraps to 0.
  std::iota(b.begin(), b.end(), uint8_t{1});
  return b;
}

void write_file(const std::filesystem::path& p, const Bytes& b) {
  // The temporary stream dies at the end of the statement, which flushes and closes the file
  // before a test maps it.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class ChunkTest : public vesk_util::TempDirTest {};

// The read and seek rules are shared; one table over a 10-byte chunk.
TEST(ChunkCursorTest, ReadAndSeekFollowTheDataLength) {
  MemChunk c(seq(10));
  // 0xEE does not occur in the data, so bytes a read left alone can be recognised.
  Bytes buf(4, 0xEE);
  EXPECT_EQ(*block_on(c.read(buf)), 4u);
  EXPECT_EQ(buf, (Bytes{1, 2, 3, 4}));
  Bytes big(20, 0xEE);
  EXPECT_EQ(*block_on(c.read(big)), 6u);  // the rest only
  EXPECT_EQ(c.pos(), 10u);
  EXPECT_EQ(big[6], 0xEE);  // past n untouched
  EXPECT_EQ(*block_on(c.read(big)), 0u);
  EXPECT_EQ(*block_on(c.read(MutByteSpan{})), 0u);

  struct Case {
    SeekFrom to;
    bool ok;
    uint64_t pos;
  } cases[] = {
      {SeekFrom::end(-10), true, 0},
      {SeekFrom::end(-11), false, 0},     // fails, pos stays
      {SeekFrom::current(3), true, 3},
      {SeekFrom::current(-4), false, 3},
      {SeekFrom::start(100), true, 100},  // past the data: allowed
  };
  // The cases share one cursor, so their order matters: End -10 puts it at 0, the failing End -11
  // leaves it there, Current 3 moves it to 3, and Current -4 would reach -1 and fails.
  for (const auto& k : cases) {
    auto r = block_on(c.seek(k.to));
    EXPECT_EQ(r.has_value(), k.ok);
    if (!r) {
      EXPECT_EQ(r.error().msg(), "seek failed");
    }
    EXPECT_EQ(c.pos(), k.pos);
  }
  EXPECT_EQ(*block_on(c.read(buf)), 0u);
}

TEST(ChunkCursorTest, MemChunkHandsItsVectorOverAndDescribesItself) {
  Bytes b = seq(5);
  // Taken before the move, so the last check can show that the same allocation comes back rather
  // than an equal copy.
  const uint8_t* data = b.data();
  MemChunk c(std::move(b));
  EXPECT_EQ(c.calculate_id(), ChunkId(vesk_base::hash_data(seq(5)), 5));
  auto meta = c.get_chunk_meta();
  ASSERT_TRUE(std::holds_alternative<ChunkMeta::MemChunk>(meta.value));
  EXPECT_EQ(std::get<ChunkMeta::MemChunk>(meta.value).bytes, seq(5));
  Bytes back = std::move(c).into_vec();
  EXPECT_EQ(back.data(), data);
}

TEST_F(ChunkTest, MMapChunkCoversTheFileAndReadsUpToTheDataLength) {
  write_file(dir_ / "f", seq(10));
  auto shorter = block_on(MMapChunk::open(dir_ / "f", 4));
  ASSERT_TRUE(shorter.has_value());
  Bytes buf(10);
  EXPECT_EQ(*block_on((*shorter)->read(buf)), 4u);
  // The data length of 4 limits reads only; the length and the id still cover all 10 bytes of the
  // file.
  EXPECT_EQ((*shorter)->get_len(), 10u);
  EXPECT_EQ((*shorter)->calculate_id(), ChunkId(vesk_base::hash_data(seq(10)), 10));

  auto longer = block_on(MMapChunk::open(dir_ / "f", 99));
  // 99 exceeds the file's 10 bytes, so the file's size is used instead.
  EXPECT_EQ((*longer)->data_len(), 10u);

  // mmap refuses a length of zero, so an empty file takes its own path and must still read and
  // hash as no bytes.
  write_file(dir_ / "empty", {});
  auto empty = block_on(MMapChunk::open(dir_ / "empty", std::nullopt));
  ASSERT_TRUE(empty.has_value()) << empty.error().msg();
  EXPECT_EQ((*empty)->get_len(), 0u);
  EXPECT_EQ(*block_on((*empty)->read(buf)), 0u);
  EXPECT_EQ((*empty)->calculate_id(), ChunkId(vesk_base::hash_data(Bytes{}), 0));

  auto missing = block_on(MMapChunk::open(dir_ / "nope", std::nullopt));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), ZarvyErrorCode::Failed);
  // The message begins with a source location that shifts when the code is edited, so only the
  // text after the bracket is compared.
  EXPECT_NE(missing.error().msg().find("] open " + (dir_ / "nope").string() + " failed.err "), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nope"));
}

TEST_F(ChunkTest, MMapChunkMutSizesTheFileAndStopsAtItsEnd) {
  auto m = block_on(MMapChunkMut::open(dir_ / "new", 16, std::nullopt));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(std::filesystem::file_size(dir_ / "new"), 16u);
  // The file was still empty when its size was taken, before it grew to 16.
  EXPECT_EQ((*m)->data_len(), 0u);

  ASSERT_TRUE(block_on((*m)->seek(SeekFrom::start(12))).has_value());
  EXPECT_EQ(*block_on((*m)->write(seq(10))), 4u);  // 4 before the end
  EXPECT_EQ((*m)->pos(), 16u);
  // The write ended at 16, so the 12 skipped bytes now count as data; growing the file filled them
  // with zeros, which the read after reset sees.
  EXPECT_EQ((*m)->data_len(), 16u);
  EXPECT_EQ(*block_on((*m)->write(seq(3))), 0u);   // at the end
  ASSERT_TRUE(block_on((*m)->seek(SeekFrom::start(1000))).has_value());
  EXPECT_EQ(*block_on((*m)->write(seq(3))), 0u);   // past the end: nothing, no overrun
  ASSERT_TRUE(block_on((*m)->reset()).has_value());
  Bytes buf(2);
  EXPECT_EQ(*block_on((*m)->read(buf)), 2u);
  EXPECT_EQ(buf, (Bytes{0, 0}));
  ASSERT_TRUE(block_on((*m)->flush()).has_value());

  // Its description reopens the same bytes read-only, with the same data length.
  auto again = block_on(to_chunk((*m)->get_chunk_meta()));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->data_len(), 16u);
  EXPECT_EQ((*again)->calculate_id(), (*m)->calculate_id());
  *m = nullptr;

  write_file(dir_ / "long", seq(32));
  auto cut = block_on(MMapChunkMut::open(dir_ / "long", 8, std::nullopt));
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(std::filesystem::file_size(dir_ / "long"), 8u);
  // The old size of 32 is capped at the capacity of 8.
  EXPECT_EQ((*cut)->data_len(), 8u);
}

TEST(SharedMemChunkTest, OpensARegionAnotherProcessMadeAndRefusesBadLengths) {
  std::string name = "vesk-chunk-test-" + std::to_string(::getpid());
  // Two pipes order the processes: a byte on `up` says the region is filled, and closing `down`
  // lets the child drop it.
  int up[2], down[2];
  ASSERT_EQ(::pipe(up), 0);
  ASSERT_EQ(::pipe(down), 0);
  pid_t child = ::fork();
  // The child reports through _exit codes, so it neither returns into the test runner nor runs the
  // parent's exit handlers.
  if (child == 0) {
    ::close(down[1]);
    {
      auto c = SharedMemChunk::make(64, 3, name);
      if (!c) ::_exit(2);
      std::memcpy(const_cast<uint8_t*>((*c)->deref().data()), "abc", 3);
      char go = 1;
      (void)!::write(up[1], &go, 1);
      (void)!::read(down[0], &go, 1);  // returns when the parent closes its end
    }  // the creator's drop removes the name
    ::_exit(0);
  }
  ::close(down[0]);
  char got = 0;
  // Blocks until the child has written "abc", so the region exists before it is opened here.
  ASSERT_EQ(::read(up[0], &got, 1), 1);
  {
    auto c = SharedMemChunk::make(64, 3, name);
    ASSERT_TRUE(c.has_value()) << c.error().msg();
    Bytes buf(8);
    EXPECT_EQ(*block_on((*c)->read(buf)), 3u);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3), "abc");
    // Reads stop at the data length of 3, while into_vec returns the full capacity.
    EXPECT_EQ(std::move(**c).into_vec().size(), 64u);  // the whole region

    auto bigger = SharedMemChunk::make(65, 3, name);  // capacity above the region
    EXPECT_FALSE(bigger.has_value());
  }
  // The opener's drop left the name: it can still be opened.
  EXPECT_TRUE(SharedMemChunk::make(64, 0, name).has_value());
  ::close(down[1]);
  ::close(up[0]);
  ::close(up[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Waiting for the child also guarantees that its chunk is gone before the name is looked up
  // below. Code 2 would mean it could not create the region.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The creator removed it.
  EXPECT_LT(::shm_open(("/" + name).c_str(), O_RDONLY, 0), 0);

  auto zero = SharedMemChunk::make(0, 0, name + "-z");
  ASSERT_FALSE(zero.has_value());
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(zero.error().msg().rfind("create shared mem " + name + "-z failed. ", 0), 0u);
  EXPECT_LT(::shm_open(("/" + name + "-z").c_str(), O_RDONLY, 0), 0);  // nothing left behind
  EXPECT_FALSE(SharedMemChunk::make(8, 9, name + "-l").has_value());  // data_len > capacity
  EXPECT_FALSE(SharedMemChunk::make(8, 1, "a/b").has_value());
}

}  // namespace
}  // namespace vesk_chunk_lib
