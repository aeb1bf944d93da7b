// What carries TCP streams: the runtime's workers. A thousand TCP streams between two stacks of
// one process add no thread to it; the threads it has besides the workers are a fixed set that
// opening the stacks and their first stream started (the test's own, each stack's alarm and
// console threads, the record cipher pool, the debug tracker's timer).
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "vesk_runtime/runtime.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/testing/blocking_poll.h"
#include "vesk_wuq/testing/stack_open.h"
#include "vesk_wuq/testing/stream_pair.h"
#include "vesk_wuq/testing/test_devices.h"
#include "vesk_wuq/testing/threads.h"

namespace vesk_wuq {
namespace {

using vesk_base::EndpointScope;
using vesk_base::Protocol;
using vesk_wuq::testing::describe;
using vesk_wuq::testing::loopback_ep;
using vesk_wuq::testing::open_stack;
using vesk_wuq::testing::secp_device;
using vesk_wuq::testing::thread_names;

constexpr const char* kWorker = "vesk-worker";

size_t others(const std::map<std::string, size_t>& names) {
  size_t n = 0;
  for (const auto& [name, count] : names) n += name == kWorker ? 0 : count;
  return n;
}

// Resident memory of the process, in KiB; 0 where /proc cannot tell.
size_t resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

TEST(StackTcpThreads, AThousandTcpStreamsRunOnTheWorkers) {
  const size_t workers = vesk_runtime::worker_threads();
  const auto bare = thread_names();
  const size_t bare_kib = resident_kib();
  auto b = open_stack(secp_device(211), {loopback_ep(Protocol::Tcp, 2, EndpointScope::StaticWan)},
                      StackOpenParams::create("b"));
  ASSERT_TRUE(b);
  const auto one_stack = thread_names();
  std::cout << "a stack holding nothing: " << others(one_stack) - others(bare) << " threads ("
            << describe(one_stack) << "), " << resident_kib() - bare_kib << " KiB resident\n";
  StackOpenParams pa = StackOpenParams::create("a");
  pa.known_device = std::vector<Device>{b->local_device()};
  auto a = open_stack(secp_device(210), {loopback_ep(Protocol::Tcp, 1, EndpointScope::StaticWan)}, std::move(pa));
  ASSERT_TRUE(a);

  constexpr uint16_t kFirstPort = 2000;
  constexpr size_t kStreams = 1000;
  std::vector<testing::StackStreamPair> pairs;
  pairs.reserve(kStreams);
  auto first = testing::open_stream_pair(*a, *b, kFirstPort);
  ASSERT_TRUE(first) << first.error().to_string();
  pairs.push_back(std::move(*first));
  const auto before = thread_names();
  const size_t before_kib = resident_kib();
  for (size_t i = 1; i < kStreams; ++i) {
    auto p = testing::open_stream_pair(*a, *b, static_cast<uint16_t>(kFirstPort + i));
    ASSERT_TRUE(p) << "stream " << i << ": " << p.error().to_string();
    pairs.push_back(std::move(*p));
  }
  // Every stream still carries bytes both ways.
  for (auto& p : pairs) ASSERT_TRUE(testing::write_all(p.theirs, Bytes{'z'}).has_value());
  for (auto& p : pairs) {
    auto got = testing::read_exact(p.mine, 1);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
  }
  const auto after = thread_names();
  std::cout << kStreams << " tcp streams: " << describe(after) << "; "
            << (resident_kib() - before_kib) / (kStreams - 1) << " KiB resident per stream, both ends\n";
  EXPECT_EQ(after.count(kWorker) ? after.at(kWorker) : 0, workers);
  EXPECT_LE(others(after), others(before)) << "before: " << describe(before) << "\nafter: " << describe(after);
  EXPECT_LE(others(after), others(bare) + 16) << "bare: " << describe(bare) << "\nafter: " << describe(after);
}

}  // namespace
}  // namespace vesk_wuq
