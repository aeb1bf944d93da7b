// links: vesk_backup vesk_backup_testing vesk_async_h1_testing
// The remote restore beside the tools a person would chain by hand, all against one nginx on
// loopback: the download of a 256 MiB file against `curl -o`; the unpack of a 256 MiB stored
// ZIP (zip -0 of random files) against `unzip -o` into the same file system; and a whole remote
// restore of a stored one-ZIP archive of VESK_RR_BENCH_MB MiB of 4 MiB chunks (64 by default;
// 1024 for the 1 GiB figure, about 5 GB of /tmp) against `curl -o`, `unzip -o` and
// `restore-local` of the same archive in turn. Compare the ours and peer rows of each pair.
// Last, the latency of one task status read (the record the bind service's GET /restore/:id
// writes) while a folder archive whose index lists 10,000 packs downloads, beside a copy of
// the same JSON text.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "temp_dir.h"
#include "vesk_async_h1/testing/loopback.h"
#include "vesk_backup/archive_download/file_downloader.h"
#include "vesk_backup/archive_download/unzip.h"
#include "vesk_backup/remote_restore/manager.h"
#include "vesk_backup/testing/http_double.h"
#include "vesk_backup/testing/restore_fixture.h"
#include <fstream>
#include <nlohmann/json.hpp>
#include "vesk_base/base/log.h"
#include "vesk_runtime/runtime.h"
#include "vesk_tracker_cache/sqlite/db.h"

namespace {

namespace fs = std::filesystem;

// This run's own folder: two runs at once would remove each other's files.
const fs::path kRoot = fresh_temp_dir("vesk_rr_bench");
// This is the size of file.bin and also the total of the 16 files in files.zip, so it must stay
// divisible by 16 for the unzip rates to be right.
constexpr int64_t kFileBytes = int64_t{256} << 20;
// Text that is not a number reads as 0 and, like anything below 4, falls back to 64. The floor of
// 4 keeps the chunk count in setup at one or more. Other values round down to whole chunks: 10
// gives 10 / 4 = 2 chunks, which is 8 MiB.
const int kRestoreMb = [] {
  const char* v = std::getenv("VESK_RR_BENCH_MB");
  return v != nullptr && std::atoi(v) >= 4 ? std::atoi(v) : 64;
}();

// Stops the whole run on any non-zero status, since a command that failed early would otherwise be
// timed as a fast one. The command goes through the shell, so cd, && and redirections work, and
// the shell's own start is part of a peer's time.
void run_or_die(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) std::abort();
}

// What the benchmarks share once the files exist: the running server, the size of a.zip used for
// the rates of both restore rows, and the path of the restore-local program.
struct Setup {
  std::unique_ptr<vesk_async_h1::testing::Nginx> nginx;
  int64_t archive_bytes = 0;
  std::string restore_local;
};

// The first call creates all the input files, then starts the server over them; later calls return
// the same Setup. A failure in any step aborts, so no benchmark runs on partial input.
const Setup& setup() {
  static Setup* s = [] {
    vesk_base::log::set_max_level(vesk_base::log::Level::Error);
    auto* st = new Setup;
    fs::remove_all(kRoot);
    fs::create_directories(kRoot / "srv" / "files");
    run_or_die("head -c " + std::to_string(kFileBytes) + " /dev/urandom > " + (kRoot / "srv" / "file.bin").string());
    // Sixteen files of 268435456 / 16 = 16777216 bytes each, 256 MiB together.
    for (int i = 0; i < 16; ++i) {
      run_or_die("head -c " + std::to_string(kFileBytes / 16) + " /dev/urandom > " +
                 (kRoot / "srv" / "files" / ("f" + std::to_string(i))).string());
    }
    // Running zip inside the folder makes the entry names relative, and writing to the parent
    // keeps the archive from being added to itself. With -0 the entries are stored, so the unpack
    // is not measuring decompression.
    run_or_die("cd " + (kRoot / "srv" / "files").string() + " && zip -q -0 -r ../files.zip .");
    // The third argument is the number of chunks and the last their size: the default 64 gives 16
    // chunks of 4 MiB.
    auto a = vesk_backup::testing::make_restore_archive(kRoot / "srv", 8, static_cast<size_t>(kRestoreMb / 4), 4 << 20);
    if (a.fixture.folder.empty()) std::abort();
    if (!vesk_backup::testing::zip_archive_folder(a.fixture.folder, kRoot / "srv" / "a.zip", "zip")) std::abort();
    // The rates use the ZIP's real size, which is not exactly kRestoreMb because the archive holds
    // more than chunk data.
    st->archive_bytes = static_cast<int64_t>(fs::file_size(kRoot / "srv" / "a.zip"));
    st->nginx = std::make_unique<vesk_async_h1::testing::Nginx>((kRoot / "srv").string());
    if (!st->nginx->ok()) std::abort();
    // The path is taken from the running executable, so it does not depend on the working
    // directory. A benchmark at build/bench/x looks for
    // build/bench/../src/vesk_backup/restore-local, so the build tree must keep that layout.
    st->restore_local = (fs::read_symlink("/proc/self/exe").parent_path() / ".." / "src" / "vesk_backup" / "restore-local").string();
    return st;
  }();
  return *s;
}

// The path must begin with a slash, since it is appended right after the port. The call to setup
// means that asking for a URL can trigger the whole preparation.
std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(setup().nginx->port()) + path; }

void BM_download_ours(benchmark::State& state) {
  // Parsing the URL here also makes sure setup has run before the loop, so creating the files and
  // starting the server are not timed.
  auto u = *vesk_async_h1::Url::parse(url("/file.bin"));
  for (auto _ : state) {
    auto r = vesk_runtime::block_on(vesk_backup::ArchiveFileDownloader(u, kRoot / "dl" / "archive").download({}));
    if (!r) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
void BM_download_peer(benchmark::State& state) {
  state.SetLabel("peer: curl -s -o from the same nginx");
  fs::create_directories(kRoot / "dl");
  for (auto _ : state) run_or_die("curl -s -o " + (kRoot / "dl" / "archive").string() + " " + url("/file.bin"));
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_unzip_ours(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    // Emptying the target is kept out of the time, and it makes each iteration create its files
    // anew rather than overwrite the last ones.
    state.PauseTiming();
    fs::remove_all(kRoot / "unz");
    fs::create_directories(kRoot / "unz");
    state.ResumeTiming();
    auto r = vesk_backup::ArchiveUnzip(kRoot / "srv" / "files.zip", kRoot / "unz")
                 .unzip_inner(vesk_backup::ArchiveProgressHolder(), vesk_backup::TaskAbortHandler());
    if (!r) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
void BM_unzip_peer(benchmark::State& state) {
  state.SetLabel("peer: unzip -q -o into the same file system");
  setup();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(kRoot / "unz");
    fs::create_directories(kRoot / "unz");
    state.ResumeTiming();
    run_or_die("unzip -q -o " + (kRoot / "srv" / "files.zip").string() + " -d " + (kRoot / "unz").string());
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

// Puts the temporary folder, the device root and the tracker database under one root, so that
// removing that root resets a restore completely.
vesk_backup::RemoteRestoreSettings restore_settings(const fs::path& root) {
  vesk_backup::RemoteRestoreSettings s;
  s.temp_dir = root / "tmp";
  s.device_root = root;
  // root is captured by value because the callers pass a temporary path, which is gone by the time
  // a restore calls this function.
  s.tracker = [root](const std::string& isolate) -> vesk_base::ZarvyResult<std::unique_ptr<vesk_util::TrackerCache>> {
    VESK_TRY(auto t, vesk_tracker_cache::SqliteDBDataCache::open(root, isolate, {}));
    return std::unique_ptr<vesk_util::TrackerCache>(std::move(t));
  };
  return s;
}

void BM_remote_restore_ours(benchmark::State& state) {
  const Setup& st = setup();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // With the root emptied, no files or tracker records of an earlier iteration can shorten this
    // restore.
    fs::remove_all(kRoot / "root");
    fs::create_directories(kRoot / "root" / "tmp");
    vesk_backup::StandardRemoteRestoreManager m(restore_settings(kRoot / "root"));
    vesk_backup::RemoteRestoreParams p;
    p.id = "b" + std::to_string(n++);
    p.remote_archive = url("/a.zip");
    p.isolate = "i1";
    state.ResumeTiming();
    if (!m.start_remote_restore(p)) std::abort();
    // The start call returns before the restore is done, so its end is found by polling. The 1 ms
    // sleep can add about that much to a result, little beside a restore of many megabytes.
    while (true) {
      auto s = m.get_task_status(p.id);
      if (s && s->phase == vesk_backup::RemoteRestoreTaskPhase::Complete) {
        // Complete alone does not mean success, so the result is checked too, and a failed restore
        // ends the run instead of being timed.
        if (!s->result || !s->result->has_value()) std::abort();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  state.SetBytesProcessed(state.iterations() * st.archive_bytes);
}
void BM_remote_restore_peer(benchmark::State& state) {
  const Setup& st = setup();
  state.SetLabel("peer: curl -o, unzip -o, restore-local in turn");
  const fs::path work = kRoot / "peer-work";
  for (auto _ : state) {
    state.PauseTiming();
    // root2 and the work folder are emptied untimed; the download and the unpacked files share the
    // work folder, which restore-local then reads.
    fs::remove_all(kRoot / "root2");
    fs::remove_all(work);
    fs::create_directories(work);
    state.ResumeTiming();
    run_or_die("curl -s -o " + (work / "archive").string() + " " + url("/a.zip"));
    run_or_die("unzip -q -o " + (work / "archive").string() + " -d " + work.string());
    // The isolate is the same i1 as in our restore. All output is discarded, so a failure here
    // shows only as the abort.
    run_or_die(st.restore_local + " " + work.string() + " --root " + (kRoot / "root2").string() + " --isolate i1 >/dev/null 2>&1");
  }
  state.SetBytesProcessed(state.iterations() * st.archive_bytes);
}

// A folder archive whose index lists one real pack 10,000 times; every pack after the first
// is sent slowly, so the task stays in its download while the status is read.
void BM_status_read_ours(benchmark::State& state) {
  // Called for its side effect: the index and pack read below are files that setup creates.
  const Setup& st = setup();
  (void)st;
  std::ifstream in(kRoot / "srv" / "a" / "index");
  nlohmann::json index = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  // The entry is copied, because the next line replaces the array it comes from.
  nlohmann::json pack = index["object_files"][0];
  index["object_files"] = nlohmann::json::array();
  for (int i = 0; i < 10000; ++i) index["object_files"].push_back(pack);
  const std::string index_text = index.dump();
  std::ifstream pin(kRoot / "srv" / "a" / "data" / pack["name"].get<std::string>(), std::ios::binary);
  const std::string pack_bytes(std::istreambuf_iterator<char>(pin), {});
  std::atomic<int> served{0};
  // The handler uses index_text, pack_bytes and served by reference, so they are declared before
  // srv and outlive it. Requests are told apart by the word index, so a pack's name must not
  // contain it.
  vesk_backup::testing::HttpDouble srv([&](const std::string& t) {
    if (t.find("index") != std::string::npos) return vesk_backup::testing::HttpDouble::ok(index_text);
    auto r = vesk_backup::testing::HttpDouble::ok(pack_bytes);
    // The first pack request sees 0 and is answered at full speed; the second sees 1, is slow, and
    // leaves the counter at 2. The wait below for 2 therefore ends only once a slow pack has been
    // asked for, when the task is in its download.
    r.slow = served++ > 0;
    r.slow_after = r.bytes.size() / 2;
    return r;
  });
  fs::remove_all(kRoot / "root3");
  fs::create_directories(kRoot / "root3" / "tmp");
  vesk_backup::StandardRemoteRestoreManager m(restore_settings(kRoot / "root3"));
  vesk_backup::RemoteRestoreParams p;
  p.id = "s";
  p.remote_archive = srv.url("/a/${filename}");
  if (!m.start_remote_restore(p)) std::abort();
  while (served.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (auto _ : state) {
    auto s = m.get_task_status("s");
    // The status is dereferenced unchecked because task s was started above. The time covers both
    // fetching the record and turning it into text.
    std::string json = s->to_json();
    benchmark::DoNotOptimize(json);
  }
  // The task is still downloading when the loop ends, so it is stopped here. After that m is
  // destroyed before srv, being declared later, so the server outlasts the manager that uses it.
  srv.release();
  (void)vesk_runtime::block_on(m.abort_task("s"));
}
void BM_status_read_peer(benchmark::State& state) {
  state.SetLabel("peer: nlohmann builds and dumps a record of the same keys and values");
  for (auto _ : state) {
    // The ordered type keeps the keys in insertion order, and the record is rebuilt in each
    // iteration so that building it is timed along with the dump.
    nlohmann::ordered_json j;
    j["phase"] = "Download";
    j["result"] = nullptr;
    nlohmann::ordered_json d;
    d["total"] = 123456789;
    d["completed"] = 1234567;
    d["result"] = nullptr;
    // A braced list of pairs that each start with a string becomes a JSON object, not an array.
    d["current"] = {{"file", (kRoot / "root3/tmp/restore/s/data/o0.zip").string()}, {"total", 1000}, {"completed", 500}, {"result", nullptr}};
    j["download_progress"] = std::move(d);
    j["unpack_progress"] = nullptr;
    j["restore_status"] = nullptr;
    std::string json = j.dump();
    benchmark::DoNotOptimize(json);
  }
}

// The iteration count is fixed because each pass moves 256 MiB. Real time is needed since much of
// the work happens in child processes or other threads, which the benchmark thread's CPU time
// would leave out.
BENCHMARK(BM_download_ours)->Name("BM_download/ours")->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_download_peer)->Name("BM_download/peer")->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_unzip_ours)->Name("BM_unzip/ours")->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_unzip_peer)->Name("BM_unzip/peer")->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_remote_restore_ours)->Name("BM_remote_restore/ours")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_remote_restore_peer)->Name("BM_remote_restore/peer")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// No fixed count here: a read is short, so the library chooses the iterations and may call the
// function several times, each call building its own server and task.
BENCHMARK(BM_status_read_ours)->Name("BM_status_read/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_status_read_peer)->Name("BM_status_read/peer")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The runtime is shut down before the folder is removed, so the order of these two steps
  // matters.
  vesk_runtime::shutdown();
  std::error_code ec;
  // The error_code form does not throw, so a failed removal leaves the exit status at 0. An abort
  // earlier in the run never gets here and leaves the folder behind.
  fs::remove_all(kRoot, ec);
  return 0;
}
