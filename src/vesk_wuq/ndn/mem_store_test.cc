// The in-memory chunk store: what it answers before and after chunks are added, and that a
// second add of one id replaces the bytes.
#include "vesk_wuq/ndn/mem_store.h"

#include <gtest/gtest.h>

namespace vesk_wuq {
namespace {

using vesk_base::Bytes;
using vesk_base::ChunkId;
using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyResult;

// The 3-byte buffer makes a 7-byte chunk take several reads: 3, 3, 1, then the 0 that ends the
// loop. An error also ends it, and the bytes read so far are returned.
Bytes read_whole(ndn::ChunkDataReader& r) {
  Bytes out, buf(3);
  while (true) {
    auto n = r.read(buf);
    if (!n || *n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return out;
}

TEST(MemChunkStoreTest, AnswersWhatWasAddedLastThroughEveryHandle) {
  MemChunkStore store;
  Bytes first = {1, 2, 3, 4, 5, 6, 7}, second = {9, 9, 9, 9, 9, 9, 9};
  ChunkId id = *ChunkId::calculate_sync(first);
  // Cloned before anything is added, so later answers through it show that both handles use one
  // map.
  std::unique_ptr<ndn::ChunkReader> other = store.clone_as_reader();

  struct Step {
    const char* name;
    std::optional<Bytes> add;
    bool exists;
    std::optional<Bytes> bytes;
  };
  // The steps run in order on one store, each building on the last. `second` is as long as
  // `first`, so it fits the length in the id it is stored under.
  std::vector<Step> steps = {
      {"never added", std::nullopt, false, std::nullopt},
      {"added", first, true, first},
      {"added again", second, true, second},
  };
  for (const auto& s : steps) {
    if (s.add) store.add(id, std::make_shared<const Bytes>(*s.add));
    std::vector<const ndn::ChunkReader*> readers = {&store, other.get()};
    for (const ndn::ChunkReader* r : readers) {
      // Starts empty, so a completion that never ran fails the comparison instead of passing for
      // false. MemChunkStore completes before the call returns, which lets the lambdas capture
      // locals by reference.
      std::optional<bool> exists;
      r->exists(id, [&](bool e) { exists = e; });
      EXPECT_EQ(exists, s.exists) << s.name;
      std::optional<ZarvyResult<Bytes>> got;
      r->get(id, [&](ZarvyResult<std::unique_ptr<ndn::ChunkDataReader>> g) {
        if (!g) {
          got = ZarvyResult<Bytes>(g.error());
        } else {
          got = read_whole(**g);
        }
      });
      ASSERT_TRUE(got) << s.name;
      if (s.bytes) {
        ASSERT_TRUE(*got) << s.name;
        EXPECT_EQ(**got, *s.bytes) << s.name;
      } else {
        ASSERT_FALSE(*got) << s.name;
        EXPECT_EQ(got->error().code(), ZarvyErrorCode::NotFound);
        EXPECT_EQ(got->error().msg(), "chunk not exists");
      }
    }
  }
}

}  // namespace
}  // namespace vesk_wuq
