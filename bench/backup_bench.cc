// links: vesk_backup
// Reading backup archives of 1 GiB of chunks (16 packs of 64 chunks of 1 MiB, made by Info-ZIP
// zip): the verifier against `sha256sum` of the same pack files; the serial chunk walk of the
// deflated archive against `unzip -p` of the same packs into /dev/null, and of its encrypted twin
// (each chunk AES-256-CBC encrypted on its own before zipping) against `unzip -p | openssl enc
// -d`; a whole restore of the encrypted archive (load, verify, every chunk written to the chunk
// cache and recorded in the tracker) against `unzip -p | openssl enc -d` of its packs into files
// and `sha256sum` of them; whole restores of archives of many small chunks (10,000 of 1 KiB and
// 1,000 of 64 KiB) against `unzip` of their packs into files and `sha256sum` of those files; and
// the peak resident memory of archive-dump walking one 64 MiB chunk entry (a counter, in KiB).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "temp_dir.h"
#include "vesk_backup/archive/verifier.h"
#include "vesk_backup/backup/restore.h"
#include "vesk_backup/crypto/crypto.h"
#include "vesk_backup/data/local_loader.h"
#include "vesk_backup/object_pack/zip/inner_path.h"
#include "vesk_base/base/base58.h"
#include "vesk_base/base/log.h"
#include "vesk_base/objects/chunk.h"
#include "vesk_runtime/runtime.h"
#include "vesk_tracker_cache/sqlite/db.h"

namespace {

namespace fs = std::filesystem;
using vesk_backup::ArchiveLocalFileLoader;

// This run's own folder: two runs at once would remove each other's archives.
const fs::path kRoot = fresh_temp_dir("vesk_backup_bench");
constexpr size_t kChunk = size_t{1} << 20;
constexpr int kPerPack = 64;
// VESK_BACKUP_BENCH_PACKS packs of 64 MiB (16 by default: 1 GiB), for machines short of disk.
const int kPacks = [] {
  const char* v = std::getenv("VESK_BACKUP_BENCH_PACKS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 16;
}();
const int64_t kTotal = int64_t{kPacks} * kPerPack * kChunk;
const char* kPassword = "bench";

void run_or_die(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) std::abort();
}

vesk_base::ObjectId device() {
  vesk_base::ObjectId::Array b{};
  b.fill(0x11);
  b[0] = 0x44;
  return vesk_base::ObjectId(b);
}

vesk_base::AesKey bench_key() { return vesk_backup::AesKeyHelper::gen(kPassword, device()); }

// Text-like bytes that deflate about 3:1, different for every chunk.
std::string chunk_bytes(uint32_t n, size_t len) {
  std::mt19937 rng(n);
  std::string s;
  s.reserve(len);
  static const char* words[] = {"alpha ", "bravo ", "charlie ", "delta ", "echo ", "foxtrot ", "golf ", "hotel\n"};
  while (s.size() < len) {
    s += words[rng() % 8];
    if (rng() % 5 == 0) s += std::to_string(rng());
  }
  s.resize(len);
  return s;
}

// One archive folder: packs of `per_pack` chunks of `len` bytes, encrypted when `aes`.
fs::path make_archive(const std::string& name, int packs, int per_pack, size_t len, bool aes) {
  const fs::path folder = kRoot / name;
  if (fs::exists(folder / "index")) return folder;
  fs::remove_all(folder);
  fs::create_directories(folder / "data");
  vesk_backup::ObjectArchiveIndex index;
  index.id = name;
  index.time = "0";
  index.device_id = *vesk_base::DeviceId::try_from(device());
  const vesk_base::AesKey key = bench_key();
  if (aes) {
    index.crypto = vesk_backup::CryptoMode::AES;
    const vesk_base::ObjectId dev = device();
    vesk_base::Bytes en(48);
    std::copy(dev.as_slice().begin(), dev.as_slice().end(), en.begin());
    en.resize(*key.inplace_encrypt(en, 32));
    index.en_device_id = vesk_base::base58_encode(en);
  }
  index.data_folder = "data";
  // The Uni metadata a restore needs: the totals, no key data.
  const auto count = [](uint64_t n, uint64_t bytes) { return nlohmann::ordered_json{{"count", n}, {"bytes", bytes}}; };
  const auto group = [&](uint64_t n, uint64_t bytes) {
    return nlohmann::ordered_json{{"objects", count(0, 0)}, {"chunks", count(n, bytes)}};
  };
  const uint64_t chunks = static_cast<uint64_t>(packs) * static_cast<uint64_t>(per_pack);
  index.meta = nlohmann::ordered_json{
      {"object", {{"meta", {{"data", group(chunks, chunks * len)}, {"missing", group(0, 0)}, {"error", group(0, 0)}}}}},
      {"key_data", nlohmann::ordered_json::array()}};
  for (int p = 0; p < packs; ++p) {
    const fs::path src = kRoot / (name + ".src");
    fs::remove_all(src);
    for (int i = 0; i < per_pack; ++i) {
      std::string bytes = chunk_bytes(static_cast<uint32_t>(p * per_pack + i), len);
      auto id = vesk_base::ChunkId::calculate_sync(
          vesk_base::ByteSpan(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      if (aes) {
        vesk_base::Bytes buf(vesk_base::AesKey::padded_len(bytes.size()));
        std::copy(bytes.begin(), bytes.end(), buf.begin());
        buf.resize(*key.inplace_encrypt(buf, bytes.size()));
        bytes.assign(buf.begin(), buf.end());
      }
      const fs::path file = src / vesk_backup::ZipObjectPackWriter::zip_inner_path(id->as_object_id());
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << bytes;
    }
    const std::string pack = "c" + std::to_string(p) + ".zip";
    run_or_die("cd '" + src.string() + "' && zip -q -r -X -D '" + (folder / "data" / pack).string() + "' .");
    fs::remove_all(src);
    auto hashed = vesk_base::hash_file_sync(folder / "data" / pack);
    index.chunk_files.push_back({pack, hashed->first, hashed->second, 0});
  }
  std::ofstream(folder / "index") << index.encode_json().dump();
  return folder;
}

fs::path plain() { return make_archive("plain", kPacks, kPerPack, kChunk, false); }
fs::path encrypted() { return make_archive("aes", kPacks, kPerPack, kChunk, true); }

std::string packs_of(const fs::path& folder) {
  std::string out;
  for (int p = 0; p < kPacks; ++p) out += " '" + (folder / "data" / ("c" + std::to_string(p) + ".zip")).string() + "'";
  return out;
}

std::shared_ptr<ArchiveLocalFileLoader> load(const fs::path& folder, bool aes) {
  std::optional<vesk_backup::ProtectedPassword> pw;
  if (aes) pw = vesk_backup::ProtectedPassword::from_str(kPassword);
  auto l = vesk_runtime::block_on(ArchiveLocalFileLoader::load(folder, std::move(pw)));
  if (!l) std::abort();
  return *l;
}

vesk_runtime::Task<uint64_t> walk(std::shared_ptr<ArchiveLocalFileLoader> l) {
  co_await l->reset_chunk();
  uint64_t bytes = 0;
  for (;;) {
    auto next = co_await l->next_chunk();
    if (!next) std::abort();
    if (!*next) break;
    bytes += (*next)->second.data.buffer()->size();
  }
  co_return bytes;
}

void BM_verify_ours(benchmark::State& state) {
  const fs::path folder = plain();
  auto index = vesk_runtime::block_on(vesk_backup::ObjectArchiveIndexHelper::load(folder));
  vesk_backup::ObjectArchiveVerifier verifier(folder);
  for (auto _ : state) {
    auto r = vesk_runtime::block_on(verifier.verify(*index));
    if (!r || !r->valid) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
void BM_verify_peer(benchmark::State& state) {
  const std::string packs = packs_of(plain());
  for (auto _ : state) run_or_die("sha256sum" + packs + " > /dev/null");
  state.SetBytesProcessed(state.iterations() * kTotal);
  state.SetLabel("peer: sha256sum of the same pack files");
}

void walk_case(benchmark::State& state, bool aes) {
  auto l = load(aes ? encrypted() : plain(), aes);
  for (auto _ : state) {
    auto n = vesk_runtime::block_on(walk(l));
    if (!n || *n != static_cast<uint64_t>(kTotal)) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
void BM_walk_ours(benchmark::State& s) { walk_case(s, false); }
void BM_walk_peer(benchmark::State& state) {
  const std::string packs = packs_of(plain());
  for (auto _ : state) {
    for (int p = 0; p < kPacks; ++p) {
      run_or_die("unzip -p '" + (kRoot / "plain" / "data" / ("c" + std::to_string(p) + ".zip")).string() + "' > /dev/null");
    }
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
  state.SetLabel("peer: unzip -p of each pack into /dev/null");
}
void BM_walk_aes_ours(benchmark::State& s) { walk_case(s, true); }
void BM_walk_aes_peer(benchmark::State& state) {
  const fs::path folder = encrypted();
  const vesk_base::AesKey key = bench_key();
  const std::string k = key.to_hex().substr(0, 64), iv = key.to_hex().substr(64);
  for (auto _ : state) {
    for (int p = 0; p < kPacks; ++p) {
      run_or_die("unzip -p '" + (folder / "data" / ("c" + std::to_string(p) + ".zip")).string() +
                 "' | openssl enc -d -aes-256-cbc -K " + k + " -iv " + iv + " > /dev/null");
    }
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
  state.SetLabel("peer: unzip -p of each pack through openssl enc -d -aes-256-cbc into /dev/null");
}

// The restore through the restore manager, as restore-local runs it; the root is removed between
// iterations, outside the timing.
void BM_restore_aes_ours(benchmark::State& state) {
  const fs::path folder = encrypted();
  const fs::path root = kRoot / "restore-root";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root);
    fs::create_directories(root);
    state.ResumeTiming();
    vesk_backup::RestoreManager m([root](const std::string& isolate)
                                      -> vesk_base::ZarvyResult<std::unique_ptr<vesk_util::TrackerCache>> {
      VESK_TRY(auto t, vesk_tracker_cache::SqliteDBDataCache::open(root, isolate, {}));
      return std::unique_ptr<vesk_util::TrackerCache>(std::move(t));
    });
    vesk_backup::UniRestoreParams p{"bench", root.string(), "", folder, vesk_backup::ProtectedPassword::from_str(kPassword)};
    auto r = vesk_runtime::block_on(m.run_uni_restore(std::move(p)));
    if (!r) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
  fs::remove_all(root);
}
void BM_restore_aes_peer(benchmark::State& state) {
  const fs::path folder = encrypted();
  const fs::path out = kRoot / "restore-peer";
  const vesk_base::AesKey key = bench_key();
  const std::string k = key.to_hex().substr(0, 64), iv = key.to_hex().substr(64);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    std::string files;
    for (int p = 0; p < kPacks; ++p) {
      const std::string name = "c" + std::to_string(p);
      files += " '" + (out / name).string() + "'";
      run_or_die("unzip -p '" + (folder / "data" / (name + ".zip")).string() + "' | openssl enc -d -aes-256-cbc -K " + k +
                 " -iv " + iv + " > '" + (out / name).string() + "'");
    }
    run_or_die("sha256sum" + files + " > /dev/null");
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
  state.SetLabel("peer: unzip -p of each pack through openssl enc -d -aes-256-cbc into a file, then sha256sum of the files");
  fs::remove_all(out);
}

// Archives of many small files, as a device's backup mostly is: 10,000 chunks of 1 KiB (ten
// packs of 1,000) and 1,000 of 64 KiB (four packs of 250), plain and deflated.
fs::path small_archive(int64_t len) {
  if (len == 1024) return make_archive("small-1k", 10, 1000, 1024, false);
  return make_archive("small-64k", 4, 250, 65536, false);
}
int64_t small_total(int64_t len) { return len == 1024 ? 10000 * len : 1000 * len; }

// The whole restore of a small-file archive, every chunk written and recorded in the tracker.
void BM_restore_small_ours(benchmark::State& state) {
  const fs::path folder = small_archive(state.range(0));
  const fs::path root = kRoot / "restore-small-root";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root);
    fs::create_directories(root);
    state.ResumeTiming();
    using Tracker = std::unique_ptr<vesk_util::TrackerCache>;
    vesk_backup::RestoreManager m(
        [root](const std::string& isolate) -> vesk_base::ZarvyResult<Tracker> {
          VESK_TRY(auto t, vesk_tracker_cache::SqliteDBDataCache::open(root, isolate, {}));
          return Tracker(std::move(t));
        });
    vesk_backup::UniRestoreParams p{"bench", root.string(), "", folder, std::nullopt};
    auto r = vesk_runtime::block_on(m.run_uni_restore(std::move(p)));
    if (!r) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * small_total(state.range(0)));
  fs::remove_all(root);
}
// unzip writes every file of every pack, then sha256sum reads them all back.
void BM_restore_small_peer(benchmark::State& state) {
  const fs::path folder = small_archive(state.range(0));
  const fs::path out = kRoot / "restore-small-peer";
  const int packs = state.range(0) == 1024 ? 10 : 4;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    for (int p = 0; p < packs; ++p) {
      const fs::path pack = folder / "data" / ("c" + std::to_string(p) + ".zip");
      run_or_die("unzip -q -o '" + pack.string() + "' -d '" + out.string() + "'");
    }
    run_or_die("cd '" + out.string() +
               "' && find . -type f -print0 | xargs -0 sha256sum >/dev/null");
  }
  state.SetBytesProcessed(state.iterations() * small_total(state.range(0)));
  state.SetLabel("peer: unzip -o of each pack into files, then sha256sum of the files");
  fs::remove_all(out);
}

// archive-dump (load, verify, both walks) in a process of its own, its peak measured by wait4.
void BM_peak_rss_64MiB_chunk(benchmark::State& state) {
  const fs::path folder = make_archive("big", 1, 1, size_t{64} << 20, false);
  long kib = 0;
  for (auto _ : state) {
    pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execl(ARCHIVE_DUMP_EXE, ARCHIVE_DUMP_EXE, folder.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int st = 0;
    rusage ru{};
    ::wait4(pid, &st, 0, &ru);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) std::abort();
    kib = ru.ru_maxrss;
  }
  state.counters["peak_kib"] = static_cast<double>(kib);
  state.SetLabel("peer: none; the peak resident memory of archive-dump, in KiB");
}

BENCHMARK(BM_verify_ours)->Name("BM_verify/ours")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_verify_peer)->Name("BM_verify/peer")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_walk_ours)->Name("BM_walk/ours")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_walk_peer)->Name("BM_walk/peer")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_walk_aes_ours)->Name("BM_walk_aes/ours")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_walk_aes_peer)->Name("BM_walk_aes/peer")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_restore_aes_ours)->Name("BM_restore_aes/ours")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_restore_aes_peer)->Name("BM_restore_aes/peer")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_restore_small_ours)
    ->Name("BM_restore_small/ours")
    ->Arg(1024)
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_restore_small_peer)
    ->Name("BM_restore_small/peer")
    ->Arg(1024)
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_peak_rss_64MiB_chunk)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // A restore warns once per chunk that the tracker did not know it yet; the peer prints nothing.
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  vesk_runtime::shutdown();
  // The archives take about 2.2 GB of /tmp, a restore 1 GB more. VESK_BACKUP_BENCH_KEEP keeps
  // them, for tracing a tool over the same archives: their folder is named here.
  std::error_code ec;
  if (std::getenv("VESK_BACKUP_BENCH_KEEP") == nullptr) {
    fs::remove_all(kRoot, ec);
  } else {
    std::fprintf(stderr, "archives kept in %s\n", kRoot.c_str());
  }
  return 0;
}
