// The console of a wuq-stack program asked for a chunk whose id declares 600 MiB, from a source
// program that stops answering: the downloading program's memory follows the bytes that
// arrived, not the length the id declares.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "vesk_base/crypto/hash.h"
#include "vesk_base/objects/chunk.h"
#include "vesk_wuq/testing/programs.h"

namespace vesk_wuq {
namespace {

using namespace std::chrono_literals;
using namespace vesk_wuq::testing;

// A field of /proc/<pid>/status in KiB (VmRSS: resident now, VmHWM: the most it ever was).
uint64_t status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

TEST(GetChunkPrograms, AChunkThatDeclaresMoreThanArrivesCostsWhatArrived) {
  std::filesystem::path root = temp_root();
  StartedOnPort a_started = start_on_free_port(WUQ_STACK_EXE, "127.0.0.1", [&](uint16_t port) {
    return std::vector<std::string>{"--root", (root / "a").string(), "--listen", "127.0.0.3:0", "--debug",
                                    "127.0.0.1:" + std::to_string(port)};
  });
  StartedOnPort b_started = start_on_free_port(WUQ_STACK_EXE, "127.0.0.2", [&](uint16_t port) {
    return std::vector<std::string>{"--root", (root / "b").string(), "--listen", "127.0.0.2:0", "--debug",
                                    "127.0.0.2:" + std::to_string(port)};
  });
  ASSERT_EQ(words(a_started.line).size(), 3u) << a_started.err;
  ASSERT_EQ(words(b_started.line).size(), 3u) << b_started.err;
  Child& a = a_started.child;
  Child& b = b_started.child;
  const uint16_t pb = b_started.port;
  // Their logs are read all along, so that no program waits on a full pipe; a test that ends
  // early leaves no program behind, stopped or running.
  struct Programs {
    Programs(Child& a_, Child& b_) : a(a_), b(b_) {}
    Child &a, &b;
    std::atomic<bool> stop{false};
    std::string a_log, b_log;
    std::thread drain{[this] {
      while (!stop.load()) {
        read_some(a.err, a_log);
        read_some(b.err, b_log);
      }
    }};
    bool stopped = false;
    ~Programs() {
      if (!stopped) {
        for (pid_t p : {a.pid, b.pid}) ::kill(p, SIGKILL);
      }
      stop = true;
      drain.join();
    }
  } programs(a, b);
  std::filesystem::copy_file(root / "a" / "published.desc", root / "b" / "debug" / "A.desc");
  ASSERT_EQ(console("127.0.0.2", pb, "wuq-debug test"), "hello\r\nwuq\r\n");

  // A holds: it takes datagrams and answers none, as a source that stopped does.
  ASSERT_EQ(::kill(a.pid, SIGSTOP), 0);
  const uint64_t before_kib = status_kib(b.pid, "VmRSS");
  ASSERT_GT(before_kib, 0u);
  const vesk_base::ChunkId declared(*vesk_base::HashValue::try_from(vesk_base::Bytes(32, 0x5A)), 600u << 20);
  auto answer = std::async(std::launch::async, [&] {
    return console("127.0.0.2", pb, "wuq-debug get_chunk A.desc 60 " + declared.to_string());
  });
  // While A holds, and once the command has given A up: the most B was ever resident.
  uint64_t held_kib = 0;
  for (int i = 0; i < 20 && answer.wait_for(100ms) != std::future_status::ready; ++i) {
    held_kib = std::max(held_kib, status_kib(b.pid, "VmRSS"));
  }
  ASSERT_EQ(answer.wait_for(120s), std::future_status::ready) << "get_chunk still waits after two minutes";
  const std::string got = answer.get();
  const uint64_t peak_kib = status_kib(b.pid, "VmHWM");
  std::cout << "resident " << before_kib << " KiB before, " << held_kib << " KiB while the source held, peak "
            << peak_kib << " KiB; answer: " << got;
  EXPECT_EQ(got.find("get success"), std::string::npos) << got;
  // The kernel updates the peak lazily: the samples taken while A held count too.
  const uint64_t most_kib = std::max(peak_kib, held_kib);
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer's shadow of every byte the program touches is resident beside it: the
  // figure would measure the sanitizer, not what the console holds.
  std::cout << "resident memory not compared: the thread sanitizer holds memory of its own beside the program's\n";
  (void)most_kib;
#else
  EXPECT_LT(most_kib, before_kib + 64 * 1024) << "before " << before_kib << " KiB, most " << most_kib << " KiB";
#endif
  EXPECT_EQ(console("127.0.0.2", pb, "wuq-debug test"), "hello\r\nwuq\r\n") << "B goes on";

  ASSERT_EQ(::kill(a.pid, SIGCONT), 0);
  expect_stop({a.pid, b.pid});
  programs.stopped = true;
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vesk_wuq
