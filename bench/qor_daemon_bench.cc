// links: qor_daemon vesk_async_h1_testing
// The HTTP package repository against curl: one 1 GiB package fetched from the same nginx on
// loopback into a file of the same folder, ours through HttpRepo::fetch, the peer by
// `curl -o`. The counter peak_rss_mib is the fetching process's peak resident memory during our
// fetch (reset before it), which must stay flat whatever the package size.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

#include "qor_daemon/repo/http.h"
#include "vesk_async_h1/testing/loopback.h"
#include "vesk_runtime/runtime.h"

namespace {

namespace testing = vesk_async_h1::testing;
constexpr int64_t kPackage = int64_t(1) << 30;

struct Fixture {
  std::string root = testing::make_temp_dir();
  std::string out = testing::make_temp_dir();
  std::unique_ptr<testing::Nginx> nginx;
  Fixture() {
    // Written and read back once before either side is timed.
    testing::shell("head -c " + std::to_string(kPackage) + " /dev/urandom > " + root + "/pkg.zip && sync && cat " +
                   root + "/pkg.zip > /dev/null");
    nginx = std::make_unique<testing::Nginx>(root);
  }
  ~Fixture() { testing::shell("rm -rf '" + root + "' '" + out + "'"); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(nginx->port()) + "/"; }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Peak resident set since the last reset, in MiB.
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_PackageFetch_ours(benchmark::State& state) {
  Fixture& f = fixture();
  auto base = qor_daemon::HttpRepoBase::create(f.base());
  qor_daemon::HttpRepo repo(*base);
  double peak = 0;
  for (auto _ : state) {
    reset_peak_rss();
    auto r = vesk_runtime::block_on(repo.fetch(qor_daemon::RepoPackageInfo("pkg.zip"), f.out + "/ours.zip"));
    peak = std::max(peak, peak_rss_mib());
    if (!r) {
      state.SkipWithError(r.error().msg().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kPackage);
  state.counters["peak_rss_mib"] = peak;
}
void BM_PackageFetch_peer(benchmark::State& state) {
  state.SetLabel("peer: curl -o of the same package from the same nginx");
  Fixture& f = fixture();
  std::string cmd = "curl -sS -o " + f.out + "/peer.zip " + f.base() + "pkg.zip";
  for (auto _ : state)
    if (testing::shell(cmd) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  state.SetBytesProcessed(state.iterations() * kPackage);
}
BENCHMARK(BM_PackageFetch_ours)->Name("BM_PackageFetch/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackageFetch_peer)->Name("BM_PackageFetch/peer")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
