// links: vesk_util
// Unpacking a 200 MB archive of 5,000 files made by Info-ZIP zip: our reader's extraction
// against `unzip -q` and `bsdtar -xf` of the same file into the same file system (each tool
// started by posix_spawn, no shell; at this size its start is far under 5 % of the time); the folder
// content hash (SHA-256 over every file) against sha256sum over the same files; and the peak
// resident memory of an extraction for a 50 MB and a 200 MB archive (counters, in KiB; flat
// means the reader streams).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tool_process.h"
#include "vesk_util/pkg/zip_package.h"
#include "vesk_util/zip/zip_archive.h"

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = "/tmp/vesk_zip_bench";

// A tree of `files` files of about `total / files` bytes of text that compresses about 3:1.
fs::path make_archive(const std::string& name, int files, size_t total) {
  fs::path zip = kRoot / (name + ".zip");
  if (fs::exists(zip)) return zip;
  fs::path src = kRoot / (name + ".src");
  fs::remove_all(src);
  std::mt19937 rng(42);
  std::string words[64];
  for (auto& w : words) {
    w.clear();
    for (int i = 0; i < 3 + static_cast<int>(rng() % 8); ++i) w += static_cast<char>('a' + rng() % 26);
  }
  size_t each = total / files;
  for (int i = 0; i < files; ++i) {
    fs::path p = src / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i) + ".txt");
    fs::create_directories(p.parent_path());
    std::string s;
    s.reserve(each + 16);
    while (s.size() < each) {
      s += words[rng() % 64];
      s += (rng() % 13 == 0) ? '\n' : ' ';
      if (rng() % 7 == 0) s += std::to_string(rng());
    }
    std::ofstream(p, std::ios::binary) << s;
  }
  std::string cmd = "cd '" + src.string() + "' && zip -q -r -X '" + zip.string() + "' .";
  if (std::system(cmd.c_str()) != 0) std::abort();
  fs::remove_all(src);
  return zip;
}

fs::path big() { return make_archive("a200", 5000, 200u << 20); }

// Runs the tool itself (no shell in between: its start is part of what is timed, a shell's is
// not), its output to /dev/null; stops the benchmark when it fails.
void run_or_die(const std::vector<std::string>& args) {
  ToolProcess p = start_tool(args, ToolOutput::DevNull);
  if (p.spawn_error != 0 || wait_tool(p) != 0) std::abort();
}

void extract_ours(const fs::path& zip, const fs::path& dest) {
  auto z = vesk_util::ZipArchive::open_file(zip);
  if (!z) std::abort();
  auto st = z->extract_to(dest, vesk_util::zip_safe_name);
  if (!st) std::abort();
}

template <class F>
void unpack_case(benchmark::State& state, F unpack) {
  fs::path zip = big();
  fs::path dest = kRoot / "out";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dest);
    fs::create_directories(dest);
    state.ResumeTiming();
    unpack(zip, dest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (200 << 20));
}

void BM_unzip_ours(benchmark::State& s) { unpack_case(s, extract_ours); }
void BM_unzip_peer(benchmark::State& s) {
  s.SetLabel("peer: unzip -q -o, started by posix_spawn");
  unpack_case(s, [](const fs::path& z, const fs::path& d) { run_or_die({"unzip", "-q", "-o", z.string(), "-d", d.string()}); });
}
void BM_bsdtar_ours(benchmark::State& s) { unpack_case(s, extract_ours); }
void BM_bsdtar_peer(benchmark::State& s) {
  s.SetLabel("peer: bsdtar -xf, started by posix_spawn");
  unpack_case(s, [](const fs::path& z, const fs::path& d) { run_or_die({"bsdtar", "-xf", z.string(), "-C", d.string()}); });
}

fs::path hashed_tree() {
  fs::path dest = kRoot / "tree";
  if (!fs::exists(dest / "d0")) extract_ours(big(), dest);
  return dest;
}

void BM_dir_hash_ours(benchmark::State& state) {
  fs::path dest = hashed_tree();
  for (auto _ : state) {
    vesk_util::ZipPackage pkg;
    pkg.load(dest);
    auto h = pkg.calc_hash();
    if (!h) std::abort();
    benchmark::DoNotOptimize(*h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (200 << 20));
}
void BM_dir_hash_peer(benchmark::State& state) {
  state.SetLabel("peer: sha256sum over the sorted file list, started by posix_spawn");
  fs::path dest = hashed_tree();
  for (auto _ : state) {
    // The listing, as ours lists the folder itself; then one sha256sum over every file.
    std::vector<std::string> args{"sha256sum", "--"};
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
      if (e.is_regular_file()) args.push_back(e.path().string());
    }
    std::sort(args.begin() + 2, args.end());
    run_or_die(args);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (200 << 20));
}

// Peak resident memory (KiB) of one extraction in a child process.
long child_peak_kib(const fs::path& zip, const fs::path& dest) {
  fs::remove_all(dest);
  pid_t pid = ::fork();
  if (pid == 0) {
    extract_ours(zip, dest);
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    ::_exit(0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_maxrss;
}

void BM_peak_rss(benchmark::State& state) {
  fs::path small = make_archive("a50", 1250, 50u << 20);
  long a = 0, b = 0;
  for (auto _ : state) {
    a = child_peak_kib(small, kRoot / "rss50");
    b = child_peak_kib(big(), kRoot / "rss200");
  }
  // RUSAGE_CHILDREN keeps the largest child so far, so the 200 MB figure is an upper bound.
  state.counters["peak_kib_50MB"] = static_cast<double>(a);
  state.counters["peak_kib_200MB"] = static_cast<double>(b);
}

BENCHMARK(BM_unzip_ours)->Name("BM_unzip/ours")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_unzip_peer)->Name("BM_unzip/peer")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_bsdtar_ours)->Name("BM_bsdtar/ours")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_bsdtar_peer)->Name("BM_bsdtar/peer")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_dir_hash_ours)->Name("BM_dir_hash/ours")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_dir_hash_peer)->Name("BM_dir_hash/peer")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_peak_rss)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The archives and trees take about 800 MB of /tmp.
  std::error_code ec;
  fs::remove_all(kRoot, ec);
  return 0;
}
