// links: vesk_backup vesk_backup_testing vesk_tracker_cache vesk_noc vesk_chunk_cache
// The local stores beside their plain peers in one run, each benchmark timing both sides and
// printing ours/peer as "ratio" (above 1: ours is faster):
//   - object blob store put_object of 1 KiB objects vs a write+fsync+rename loop, without and
//     with the folder's fsync that ours does (objects/s);
//   - tracker add_position vs sqlite3 autocommit inserts of the same rows (rows/s);
//   - lookups (exists_object, get_object, is_exist, get_position) vs stat, open+read and a
//     primary-key SELECT, in us at p50 and p99;
//   - put_chunk of a 64 MiB chunk: throughput vs write+SHA-256, and the peak RSS it adds.
// Sizes are kept small by default (the machine is shared); STORES_BENCH_N raises them.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <benchmark/benchmark.h>

#include "vesk_backup/testing/restore_fixture.h"
#include "vesk_base/base/log.h"
#include "vesk_base/crypto/sha2.h"
#include "vesk_chunk_cache/local_chunk_cache.h"
#include "vesk_chunk_lib/mem_chunk.h"
#include "vesk_noc/blob/file.h"
#include "vesk_runtime/runtime.h"
#include "vesk_tracker_cache/sqlite/db.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vesk_base::Bytes;

// The variable replaces base outright rather than multiplying it: STORES_BENCH_N=500 gives 500
// objects in BM_object_put and 500 ids in BM_lookups alike. BM_put_chunk_64mib does not go through
// here, so its size stays fixed.
size_t scale(size_t base) {
  const char* n = std::getenv("STORES_BENCH_N");
  return n ? static_cast<size_t>(std::strtoull(n, nullptr, 10)) : base;
}

// The pid in the name keeps two runs apart, and remove_all clears what an earlier iteration or a
// past process with the same pid left behind. The caller removes the folder when it is done.
fs::path fresh_dir(const char* name) {
  fs::path d = fs::temp_directory_path() / (std::string("vesk_stores_bench_") + name + "_" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes the low byte of each 64-bit draw. Callers seed the generator with a constant, so every run
// works on the same bytes.
Bytes random_bytes(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

// Writes n objects through the store, then replays the same file layout twice with plain system
// calls. The ids are random and not derived from the body, so one 1 KiB buffer serves for all of
// them.
void BM_object_put(benchmark::State& state) {
  const size_t n = scale(2000);
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    fs::path d = fresh_dir("obj");
    vesk_noc::FileBlobStorage store(d / "objects");
    std::vector<vesk_base::ObjectId> ids;
    for (size_t i = 0; i < n; ++i) {
      vesk_base::ObjectId::Array a{};
      for (auto& c : a) c = static_cast<uint8_t>(rng());
      ids.emplace_back(a);
    }
    Bytes raw = random_bytes(rng, 1024);
    // Ids and body are ready before the clock starts, but working out each path stays inside the
    // timed part.
    auto t0 = Clock::now();
    for (auto& id : ids) {
      auto path = *store.get_full_path_sync(id, true);
      if (!vesk_noc::FileBlobStorage::write_sync(path, raw)) state.SkipWithError("write");
    }
    double ours = seconds(Clock::now() - t0);
    // The peer writes the same files by the same two-level paths (the store's folders made as it
    // goes), once as a plain write+fsync+rename loop and once also syncing the folder after the
    // rename, as ours does so that the rename itself survives a crash.
    std::vector<fs::path> rel;
    // Paths are kept relative to the store's root so that peer_loop can rebuild the same tree
    // under a root of its own. They are worked out here, outside the peer's timing.
    for (auto& id : ids) rel.push_back(fs::relative(*store.get_full_path_sync(id, false), d / "objects"));
    auto peer_loop = [&](const fs::path& root, bool dirsync) {
      auto t = Clock::now();
      for (const fs::path& r : rel) {
        // The temporary file sits in the target's own folder, so the rename stays within one
        // filesystem and swaps the name in one step.
        const fs::path target = root / r, dir = target.parent_path(), temp = dir / (r.filename().string() + ".tmp");
        fs::create_directories(dir);
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        (void)!::write(fd, raw.data(), raw.size());
        ::fsync(fd);
        ::close(fd);
        ::rename(temp.c_str(), target.c_str());
        if (dirsync) {
          int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
          ::fsync(dfd);
          ::close(dfd);
        }
      }
      return seconds(Clock::now() - t);
    };
    // Each pass gets a root that does not exist yet, so both pay for making their folders and
    // neither overwrites files left by the other.
    const double peer = peer_loop(d / "peer", false);
    const double peer_dirsync = peer_loop(d / "peer_dirsync", true);
    state.counters["ours_objects_per_s"] = static_cast<double>(n) / ours;
    state.counters["peer_objects_per_s"] = static_cast<double>(n) / peer;
    // Times are divided peer over ours, the inverse of the rates. With n = 2000, ours taking 2 s
    // and the peer 4 s, the rates are 1000 and 500 objects/s and the ratio is 2.
    state.counters["ratio"] = peer / ours;
    state.counters["peer_dirsync_objects_per_s"] = static_cast<double>(n) / peer_dirsync;
    state.counters["ratio_dirsync"] = peer_dirsync / ours;
    fs::remove_all(d);
  }
  state.SetLabel("peer: write, fsync and rename of each 1 KiB object by the same paths (ratio_dirsync: and an fsync of the folder)");
}

// Adds n rows through the tracker, then n rows through a bare sqlite3 connection to a second
// database in the same temporary folder, so both sides write to the same filesystem. Opening
// either database is left out of the timings.
void BM_tracker_add(benchmark::State& state) {
  const size_t n = scale(2000);
  for (auto _ : state) {
    fs::path d = fresh_dir("trk");
    auto t = *vesk_tracker_cache::SqliteDBDataCache::open(d, "", {});
    const vesk_util::TrackerPostion pos{vesk_util::TrackerPostion::ChunkManager{}};
    auto t0 = Clock::now();
    for (size_t i = 0; i < n; ++i)
      if (!t->add_position_sync({"chunk" + std::to_string(i), vesk_util::TrackerDirection::Store, pos, 0})) state.SkipWithError("add");
    double ours = seconds(Clock::now() - t0);

    sqlite3* db = nullptr;
    sqlite3_open((d / "peer.db").c_str(), &db);
    // The table is made from the tracker cache's own SQL constant, so a change to the schema
    // reaches the peer too. The seven bound values below must then be kept in step with its
    // columns.
    sqlite3_exec(db, vesk_tracker_cache::kCreateTrackerTableSql, nullptr, nullptr, nullptr);
    auto t1 = Clock::now();
    // With no BEGIN around the loop, each sqlite3_step commits a transaction of its own. Preparing
    // and finalizing the statement are timed as well.
    for (size_t i = 0; i < n; ++i) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "INSERT INTO tracker VALUES(?1,?2,?3,?4,?5,?6,?7)", -1, &st, nullptr);
      std::string id = "chunk" + std::to_string(i);
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, "ChunkManager", -1, SQLITE_STATIC);
      sqlite3_bind_int(st, 3, 4);
      sqlite3_bind_int(st, 4, 3);
      sqlite3_bind_int64(st, 5, 1);
      sqlite3_bind_int64(st, 6, 1);
      sqlite3_bind_int(st, 7, 0);
      sqlite3_step(st);
      sqlite3_finalize(st);
    }
    double peer = seconds(Clock::now() - t1);
    sqlite3_close(db);
    state.counters["ours_rows_per_s"] = static_cast<double>(n) / ours;
    state.counters["peer_rows_per_s"] = static_cast<double>(n) / peer;
    state.counters["ratio"] = peer / ours;
    // The handle is let go before the folder that holds its database is deleted.
    t.reset();
    fs::remove_all(d);
  }
  state.SetLabel("peer: sqlite3 autocommit INSERT of the same rows, one prepared statement per row");
}

// p50 and p99 of `n` timed calls, in microseconds.
template <class F>
std::pair<double, double> percentiles(size_t n, F&& f) {
  // Needs n of at least 1, since the return reads elements of this vector. It is sized up front so
  // that no growth falls between the samples.
  std::vector<double> us(n);
  for (size_t i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    f(i);
    us[i] = seconds(Clock::now() - t0) * 1e6;
  }
  std::sort(us.begin(), us.end());
  // For n = 20000 the sorted samples at index 10000 and 19800 are returned; for n = 1 both are
  // index 0.
  return {us[n / 2], us[std::min(n - 1, n * 99 / 100)]};
}

// Fills an object store, a chunk cache and a tracker database with n entries once, then times
// single lookups of the first entries in the order they were added, each beside its plain
// counterpart. Filling happens before the state loop and is not part of any percentile.
void BM_lookups(benchmark::State& state) {
  const size_t n = scale(100000);
  std::mt19937_64 rng(2);
  fs::path d = fresh_dir("look");
  vesk_noc::FileBlobStorage store(d / "objects");
  vesk_chunk_cache::SingleDiskChunkCache cache(d / "chunks");
  auto tracker = *vesk_tracker_cache::SqliteDBDataCache::open(d, "", {});
  std::vector<vesk_base::ObjectId> objects;
  std::vector<vesk_base::ChunkId> chunks;
  Bytes small = random_bytes(rng, 64);
  const vesk_util::TrackerPostion pos{vesk_util::TrackerPostion::ChunkManager{}};
  {
    // Seeding only needs the files to be there for the reads, so this helper skips fsync and
    // rename.
    auto w = [&](const fs::path& p, const auto& b) {
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      (void)!::write(fd, b.data(), b.size());
      ::close(fd);
    };
    sqlite3* db = nullptr;
    // A second connection to the tracker's own database file. It creates no table, so the INSERTs
    // below depend on the tracker having been opened first.
    sqlite3_open((d / "data/tracker-cache/data.db").c_str(), &db);
    // One transaction around all the INSERTs costs a single commit instead of one per row, 100000
    // by default.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (size_t i = 0; i < n; ++i) {
      // A small real object per id, so that get_object decodes what it reads.
      auto [id, raw] = vesk_backup::testing::decodable_object(static_cast<uint32_t>(i));
      objects.push_back(id);
      w(*store.get_full_path_sync(id, true), raw);
      Bytes cb = small;
      // Overwriting the first bytes with the index makes each chunk's content, and so its id,
      // different. Without it every chunk would share one id and one file.
      std::memcpy(cb.data(), &i, sizeof(i));
      chunks.push_back(*vesk_base::ChunkId::calculate_sync(cb));
      w(cache.get_file_path(chunks.back(), true), cb);
      std::string sql = "INSERT INTO tracker VALUES('" + chunks.back().to_string() + "','ChunkManager',4,3,1,1,0)";
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  // At most 20000 entries are probed: the default 100000 gives 20000, while STORES_BENCH_N=500
  // gives 500. The remaining entries only make the stores larger.
  const size_t probes = std::min<size_t>(n, 20000);
  for (auto _ : state) {
    // Timed inside one task: the awaits themselves, not a hop onto the runtime per call.
    auto timed_in_task = [&]() -> vesk_runtime::Task<std::pair<double, double>> {
      std::vector<double> us(probes);
      for (size_t i = 0; i < probes; ++i) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(co_await store.exists_object(objects[i]));
        us[i] = seconds(Clock::now() - t0) * 1e6;
      }
      std::sort(us.begin(), us.end());
      co_return std::make_pair(us[probes / 2], us[std::min(probes - 1, probes * 99 / 100)]);
    };
    // The outer lambda wraps the pair in a ZarvyResult, which the leading * opens. A coroutine
    // lambda reads its captures through the closure object, and this temporary one lives until the
    // full expression ends, after block_on has returned.
    auto ex = *vesk_runtime::block_on(
        [&]() -> vesk_runtime::Task<vesk_base::ZarvyResult<std::pair<double, double>>> { co_return co_await timed_in_task(); }());
    auto get_in_task = [&]() -> vesk_runtime::Task<std::pair<double, double>> {
      std::vector<double> us(probes);
      for (size_t i = 0; i < probes; ++i) {
        auto t0 = Clock::now();
        auto got = co_await store.get_object(objects[i]);
        // Checks both layers, a failed call and an empty answer. Either one ends the program, as a
        // miss would otherwise be counted as a quick read.
        if (!got || !*got) std::abort();
        benchmark::DoNotOptimize(got);
        us[i] = seconds(Clock::now() - t0) * 1e6;
      }
      std::sort(us.begin(), us.end());
      co_return std::make_pair(us[probes / 2], us[std::min(probes - 1, probes * 99 / 100)]);
    };
    auto get = *vesk_runtime::block_on(
        [&]() -> vesk_runtime::Task<vesk_base::ZarvyResult<std::pair<double, double>>> { co_return co_await get_in_task(); }());
    // Reads the stored bytes with a single read of up to 4096 and does not decode them, unlike
    // get_object. Building the path and allocating the buffer are part of each sample.
    auto get_peer = percentiles(probes, [&](size_t i) {
      Bytes buf(4096);
      int fd = ::open(store.get_full_path_sync(objects[i], false)->c_str(), O_RDONLY | O_CLOEXEC);
      ssize_t n = ::read(fd, buf.data(), buf.size());
      ::close(fd);
      benchmark::DoNotOptimize(n);
    });
    // The path is built inside the timed call, so a sample is the path lookup plus the stat.
    auto ex_peer = percentiles(probes, [&](size_t i) {
      struct stat st {};
      benchmark::DoNotOptimize(::stat(store.get_full_path_sync(objects[i], false)->c_str(), &st));
    });
    auto is = percentiles(probes, [&](size_t i) { benchmark::DoNotOptimize(cache.is_exist_sync(chunks[i])); });
    auto pos_ours = percentiles(probes, [&](size_t i) {
      benchmark::DoNotOptimize(tracker->get_position_sync({chunks[i].to_string(), vesk_util::TrackerDirection::Store}));
    });
    sqlite3* db = nullptr;
    // The connection is opened once outside the samples, while each sample prepares, runs and
    // finalizes its own statement.
    sqlite3_open_v2((d / "data/tracker-cache/data.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    auto pos_peer = percentiles(probes, [&](size_t i) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "SELECT * FROM tracker WHERE id=?1 AND direction=?2", -1, &st, nullptr);
      std::string id = chunks[i].to_string();
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      // This has to agree with the direction value in the seeding INSERT, or the SELECT finds no
      // row and times a miss.
      sqlite3_bind_int(st, 2, 3);
      while (sqlite3_step(st) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int64(st, 4));
      sqlite3_finalize(st);
    });
    sqlite3_close(db);
    state.counters["exists_object_p50_us"] = ex.first;
    state.counters["exists_object_p99_us"] = ex.second;
    state.counters["stat_p50_us"] = ex_peer.first;
    state.counters["stat_p99_us"] = ex_peer.second;
    state.counters["get_object_p50_us"] = get.first;
    state.counters["get_object_p99_us"] = get.second;
    state.counters["open_read_p50_us"] = get_peer.first;
    state.counters["open_read_p99_us"] = get_peer.second;
    state.counters["is_exist_p50_us"] = is.first;
    state.counters["is_exist_p99_us"] = is.second;
    state.counters["get_position_p50_us"] = pos_ours.first;
    state.counters["get_position_p99_us"] = pos_ours.second;
    state.counters["select_p50_us"] = pos_peer.first;
    state.counters["select_p99_us"] = pos_peer.second;
  }
  state.SetLabel("peer: stat, open+read and a sqlite3 primary-key SELECT of the same paths and ids");
  // As in BM_tracker_add, the tracker goes before its files do.
  tracker.reset();
  fs::remove_all(d);
}

// The figure is the high-water mark of the whole process, in KiB on Linux, and never falls. A
// difference of two readings therefore shows only growth beyond the earlier peak; a step that
// stays below it adds 0.
long max_rss_kib() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Stores one 64 MiB chunk and compares the time with hashing and writing the same bytes by hand.
// The data and its id are made once, outside the timings.
void BM_put_chunk_64mib(benchmark::State& state) {
  std::mt19937_64 rng(3);
  Bytes data = random_bytes(rng, 64 << 20);
  auto id = *vesk_base::ChunkId::calculate_sync(data);
  for (auto _ : state) {
    fs::path d = fresh_dir("chunk");
    vesk_chunk_cache::SingleDiskChunkCache cache(d);
    const long before = max_rss_kib();
    vesk_chunk_lib::MemChunk chunk(data);  // the copy a restore holds anyway
    // Read after the copy is made, so that the chunk's own memory is not charged to
    // put_chunk_sync.
    const long with_chunk = max_rss_kib();
    auto t0 = Clock::now();
    if (!cache.put_chunk_sync(id, chunk)) state.SkipWithError("put");
    double ours = seconds(Clock::now() - t0);
    // Must be read before the peer runs, or the peer's memory could count towards the put.
    const long after = max_rss_kib();
    auto t1 = Clock::now();
    {
      vesk_base::Sha256 sha;
      int fd = ::open((d / "peer").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // 64 MiB in 256 KiB slices makes 256 rounds, each hashed and then written. No fsync follows,
      // so the peer's time does not include waiting for the disk to confirm the data.
      for (size_t off = 0; off < data.size(); off += 256 * 1024) {
        size_t len = std::min<size_t>(256 * 1024, data.size() - off);
        sha.input({data.data() + off, len});
        (void)!::write(fd, data.data() + off, len);
      }
      ::close(fd);
      // Finishing the digest falls inside the peer's time, and handing it to DoNotOptimize keeps
      // the hashing from being dropped as unused.
      benchmark::DoNotOptimize(std::move(sha).fixed_result());
    }
    double peer = seconds(Clock::now() - t1);
    // The 64 is the size of data in MiB and must change with it. A put of 0.5 s gives 128 MiB/s.
    state.counters["ours_MiB_per_s"] = 64 / ours;
    state.counters["peer_MiB_per_s"] = 64 / peer;
    state.counters["ratio"] = peer / ours;
    state.counters["chunk_rss_KiB"] = static_cast<double>(with_chunk - before);
    state.counters["put_extra_rss_KiB"] = static_cast<double>(after - with_chunk);
    fs::remove_all(d);
  }
  state.SetLabel("peer: write of the same 64 MiB in 256 KiB slices with SHA-256 over them");
}

// One iteration is enough because each body loops or moves a large buffer itself and reports
// through counters, which a further iteration would overwrite. Real time is used because waiting
// on the disk takes no CPU time.
BENCHMARK(BM_object_put)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_tracker_add)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_lookups)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_put_chunk_64mib)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

// Written out instead of BENCHMARK_MAIN so that logging can be turned off before any benchmark
// runs and log output does not add to the timings.
int main(int argc, char** argv) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
