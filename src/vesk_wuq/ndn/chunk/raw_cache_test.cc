#include "vesk_wuq/ndn/chunk/raw_cache.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "vesk_base/base/log.h"
#include "vesk_wuq/interface/thread_executor.h"

namespace vesk_wuq::ndn {
namespace {

TEST(MemCache, ReadsWritesAndSeeksClampToTheCapacity) {
  for (uint64_t cap : {uint64_t{0}, uint64_t{100}, uint64_t{200000}}) {  // a heap and a mapped one
    auto cache = *MemCache::create(cap);
    auto io = *cache->sync_writer();
    uint8_t buf[10] = {};
    EXPECT_EQ(*io->seek(SeekFrom::End, -5), cap >= 5 ? cap - 5 : 0);
    EXPECT_EQ(*io->seek(SeekFrom::End, 5), cap);
    EXPECT_EQ(*io->seek(SeekFrom::Start, static_cast<int64_t>(cap) + 1), cap);
    EXPECT_EQ(*io->seek(SeekFrom::Current, INT64_MIN), 0u);
    EXPECT_EQ(*io->seek(SeekFrom::Current, INT64_MAX), cap);
    EXPECT_EQ(*io->read(buf), 0u);
    EXPECT_EQ(*io->write(ByteSpan(buf)), 0u);
    if (cap == 0) continue;

    const uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(cache->write_at(cap - 4, bytes), 4u);  // crossing the end writes the front part
    EXPECT_EQ(cache->read_at(cap - 4, buf), 4u);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[3], 4);
    EXPECT_EQ(cache->read_at(cap, buf), 0u);
    EXPECT_EQ(cache->read_at(UINT64_MAX, buf), 0u);
    const ByteSpan view = cache->view_at(cap - 4, 10);
    ASSERT_EQ(view.size(), 4u);
    EXPECT_EQ(view[3], 4);
    EXPECT_TRUE(cache->view_at(cap, 10).empty());
    EXPECT_TRUE(cache->view_at(UINT64_MAX, 10).empty());
    // Untouched bytes are zero, and a second handle sees the same buffer.
    auto other = cache->clone_as_raw_cache();
    auto reader = *other->sync_reader();
    ASSERT_EQ(*reader->seek(SeekFrom::Start, 0), 0u);
    EXPECT_EQ(*reader->read(buf), 10u);
    EXPECT_EQ(buf[0], 0);
    ASSERT_EQ(*reader->seek(SeekFrom::End, -4), cap - 4);
    EXPECT_EQ(*reader->read(buf), 4u);
    EXPECT_EQ(buf[2], 3);
  }
}

// The store's bytes, read in place: reads clamp as a memory cache's do, and nothing can change them.
// A run of writes lands as the same writes one by one would: across a 64 KiB segment's edge,
// past the end, clamped at it, with nothing, and overwriting an earlier part of the run.
TEST(MemCache, RunOfWritesLandsAsSingleWrites) {
  constexpr uint64_t kCap = 200000;
  std::vector<uint8_t> src(3000);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + 1);
  const ByteSpan all(src);
  const std::vector<RawCache::Placed> parts = {
      {65536 - 1000, all.first(1416)},  // crosses the first segment's end
      {10, all.subspan(100, 50)},
      {kCap - 20, all.first(100)},      // clamped at the end
      {kCap, all.first(10)},            // past it
      {500, ByteSpan()},
      {20, all.subspan(2000, 30)},      // over part of the second one
  };
  auto run = *MemCache::create(kCap);
  auto single = *MemCache::create(kCap);
  std::vector<size_t> counts(parts.size(), 99);
  run->write_all_at(parts, counts);
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(counts[i], single->write_at(parts[i].offset, parts[i].bytes)) << i;
  }
  std::vector<uint8_t> a(kCap), b(kCap);
  ASSERT_EQ(run->read_at(0, a), kCap);
  ASSERT_EQ(single->read_at(0, b), kCap);
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a[65536 - 1000], src[0]);
  EXPECT_EQ(a[65536 + 415], src[1415]);
}

TEST(SharedBytesCache, ReadsTheStoresBytesAndRefusesWrites) {
  auto bytes = std::make_shared<const Bytes>(Bytes{1, 2, 3, 4, 5, 6, 7});
  SharedBytesCache cache(bytes);
  EXPECT_EQ(cache.capacity(), 7u);
  uint8_t buf[4] = {};
  EXPECT_EQ(cache.read_at(5, buf), 2u);
  EXPECT_EQ(buf[0], 6);
  EXPECT_EQ(cache.read_at(7, buf), 0u);
  EXPECT_EQ(cache.read_at(UINT64_MAX, buf), 0u);
  EXPECT_EQ(cache.view_at(5, 10).data(), bytes->data() + 5);  // lent, not copied
  EXPECT_EQ(cache.view_at(5, 10).size(), 2u);
  EXPECT_TRUE(cache.view_at(UINT64_MAX, 10).empty());
  const uint8_t zeros[4] = {};
  EXPECT_EQ(cache.write_at(0, zeros), 0u);
  EXPECT_EQ(cache.sync_writer().error().code(), ZarvyErrorCode::ErrorState);
  auto reader = *cache.clone_as_raw_cache()->sync_reader();
  ASSERT_EQ(*reader->seek(SeekFrom::End, -4), 3u);
  EXPECT_EQ(*reader->read(buf), 4u);
  EXPECT_EQ(buf[0], 4);
  EXPECT_EQ(*reader->write(ByteSpan(zeros)), 0u);
  EXPECT_EQ(*bytes, (Bytes{1, 2, 3, 4, 5, 6, 7}));
}

TEST(RawCacheManager, CountsLimitsAndGivesBytesBack) {
  vesk_base::log::ScopedCapture capture(vesk_base::log::Level::Info);
  auto manager = RawCacheManager::create(2000, {}, "dev");
  auto a = *manager->alloc_mem(1000);
  auto b = *manager->alloc_mem(500);
  EXPECT_EQ(manager->used_mem(), 1500u);
  auto refused = manager->alloc_mem(501);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), ZarvyErrorCode::OutOfLimit);
  EXPECT_EQ(manager->used_mem(), 1500u);
  EXPECT_FALSE(manager->alloc_mem(UINT64_MAX).has_value());  // no wrap of the sum

  auto clone = a->clone_as_raw_cache();
  a.reset();
  EXPECT_EQ(manager->used_mem(), 1500u);  // a clone still holds the buffer
  clone.reset();
  EXPECT_EQ(manager->used_mem(), 500u);
  EXPECT_TRUE(manager->alloc_mem(1500).has_value());  // dropped at once: back to 500
  EXPECT_EQ(manager->used_mem(), 500u);
  const auto infos = capture.sink().messages(vesk_base::log::Level::Info);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "RawCache{local:dev} release raw cache 1000"),
            infos.end());
  EXPECT_NE(std::find(infos.begin(), infos.end(), "RawCache{local:dev} alloc raw cache 500"),
            infos.end());
}

// A large buffer's mapping is kept when released and comes back zero-filled for the next buffer
// of its size; kept mappings count as nothing in use and never crowd out a buffer within the limit.
TEST(RawCacheManager, ReleasedLargeBuffersAreReusedZeroFilled) {
  constexpr uint64_t kMiB = 1 << 20;
  auto manager = RawCacheManager::create(10 * kMiB, {}, "dev");
  const Bytes ones(4096, 1);
  for (uint64_t len : {128 * uint64_t{1024}, kMiB, 4 * kMiB}) {
    for (int round = 0; round < 3; ++round) {
      auto a = *manager->alloc_mem(len);
      Bytes got(4096, 9);
      for (uint64_t at : {uint64_t{0}, len / 2 - 100, len - 4096}) {
        ASSERT_EQ(a->read_at(at, got), 4096u);
        EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 0; }))
            << len << " " << round << " " << at;
        (void)a->write_at(at, ones);
      }
      EXPECT_EQ(manager->used_mem(), len);
      a.reset();
      EXPECT_EQ(manager->used_mem(), 0u);
    }
  }
  // With the mappings kept (128 KiB, 1 and 4 MiB), 10 MiB in use still fit.
  auto big = manager->alloc_mem(6 * kMiB);
  auto rest = manager->alloc_mem(4 * kMiB);
  ASSERT_TRUE(big.has_value() && rest.has_value());
  EXPECT_EQ(manager->used_mem(), 10 * kMiB);
}

// Whether every page under `bytes` is resident: a kept mapping was zeroed as it was kept, a
// fresh one has had no page touched yet.
bool resident(vesk_base::ByteSpan bytes) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((bytes.size() + page - 1) / page);
  void* start = const_cast<uint8_t*>(bytes.data());
  if (::mincore(start, bytes.size(), in.data()) != 0) return false;
  return std::all_of(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; });
}

// Mappings kept together hold at most 32 MiB: when a released one would pass that, the ones kept
// longest make way for it, so a stray size does not keep its place while the next buffers come
// at another; below that, several of one size are kept, as chunks downloaded at once release.
TEST(RawCacheManager, TheMappingsReleasedLastAreTheOnesKept) {
  constexpr uint64_t kMiB = 1024 * 1024;
  auto manager = RawCacheManager::create(128 * kMiB, {}, "dev");
  const uint64_t sizes[] = {12 * kMiB, 14 * kMiB, 16 * kMiB};
  for (uint64_t len : sizes) (void)*manager->alloc_mem(len);  // each released at once
  for (uint64_t len : {sizes[1], sizes[2]}) {
    auto again = *manager->alloc_mem(len);
    EXPECT_TRUE(resident(again->view_at(0, len))) << len << " was kept";
  }
  auto oldest = *manager->alloc_mem(sizes[0]);
  EXPECT_FALSE(resident(oldest->view_at(0, sizes[0]))) << "the first made way";

  std::vector<std::unique_ptr<RawCache>> at_once;
  for (int i = 0; i < 10; ++i) at_once.push_back(*manager->alloc_mem(kMiB));
  at_once.clear();
  for (int i = 0; i < 10; ++i) {
    at_once.push_back(*manager->alloc_mem(kMiB));
    EXPECT_TRUE(resident(at_once.back()->view_at(0, kMiB))) << "buffer " << i << " of 1 MiB was kept";
  }
}

// A fresh large mapping is faulted in by a thread of its own while it is written: no byte
// written meanwhile is lost, none left alone is other than zero, and one dropped at once goes.
TEST(MemCache, LargeMappingFaultedInBesideItsWriterKeepsEveryByte) {
  constexpr uint64_t kLen = 24 << 20;  // above the kept sizes: each is a fresh mapping
  auto manager = RawCacheManager::create(uint64_t{1} << 30, {}, "t", &interface::thread_executor());
  (void)*manager->alloc_mem(kLen);  // dropped while its pages are still being faulted in
  auto cache = *manager->alloc_mem(kLen);
  const Bytes piece(1416, 0x5A);
  for (uint64_t at = 0; at + piece.size() <= kLen; at += 3 * piece.size()) (void)cache->write_at(at, piece);
  Bytes got(3 * piece.size());
  for (uint64_t at = 0; at + got.size() <= kLen; at += got.size()) {
    ASSERT_EQ(cache->read_at(at, got), got.size());
    ASSERT_TRUE(std::all_of(got.begin(), got.begin() + 1416, [](uint8_t b) { return b == 0x5A; })) << at;
    ASSERT_TRUE(std::all_of(got.begin() + 1416, got.end(), [](uint8_t b) { return b == 0; })) << at;
  }
}

TEST(MemCache, ConcurrentCopiesAreWhole) {
  auto cache = *MemCache::create(4096);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::vector<uint8_t> x(4096, 0xAA), y(4096, 0x55);
    for (int i = 0; !stop; ++i) (void)cache->write_at(0, i % 2 ? ByteSpan(x) : ByteSpan(y));
  });
  std::vector<uint8_t> buf(4096);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(cache->read_at(0, buf), 4096u);
    ASSERT_TRUE(std::all_of(buf.begin(), buf.end(), [&](uint8_t b) { return b == buf[0]; }));
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace vesk_wuq::ndn
