// links: vesk_wuq vesk_wuq_testing
// The super-node call on loopback against the super-node double: the time from the call to the
// callee's device in hand, at 0, 1, 5 and 20 % loss of the caller's datagrams, beside the moment
// the double's answer left (the client should take an answer within one 100 ms tick of its
// arrival; it takes it on the receive thread). Opening a stack beside the bare signature of its
// device body, and the resident memory of an open idle stack.
#include <benchmark/benchmark.h>

#include <future>

#include "vesk_base/base/log.h"
#include "vesk_base/crypto/signer_util.h"
#include "vesk_base/testing/resident.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/testing/sn_double.h"

namespace {

using namespace vesk_wuq;
using namespace std::chrono;
using vesk_base::Endpoint;
using vesk_base::IpAddr;

Endpoint udp(uint8_t last) { return Endpoint(vesk_base::Protocol::Udp, IpAddr::v4({127, 0, 0, last}), 0); }

std::shared_ptr<Stack> open_stack(uint8_t n, uint8_t last, StackConfig config = {}) {
  testing::TestDevice t = testing::secp_device(n);
  Device d = t.device;
  d.mut_connect_info()->endpoints = {udp(last)};
  StackOpenParams params = StackOpenParams::create("bench");
  params.config = config;
  return *Stack::open(d, t.key, std::move(params));
}

void BM_CallToAnswer(benchmark::State& state) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  static auto sn = *testing::SnDouble::open(testing::secp_device(71), {udp(3)});
  static testing::TestDevice callee = testing::secp_device(72);
  sn->add_device(callee.device);
  StackConfig config;
  config.interface.udp.sim_loss_rate = static_cast<uint8_t>(state.range(0) * 256 / 100);
  // One caller per loss rate, for the whole process: stacks have no close.
  static std::map<int64_t, std::shared_ptr<Stack>> callers;
  auto& caller = callers[state.range(0)];
  if (!caller) {
    caller = open_stack(static_cast<uint8_t>(73 + state.range(0)), 2, config);
    caller->reset_known_sn({sn->device()});
  }
  double answer_to_handled_us = 0;
  int64_t failed = 0;
  for (auto _ : state) {
    auto calls = caller->sn_client()->call()->call(std::nullopt, {sn->id()}, callee.id, [](const protocol::SnCall&) {
      return ZarvyResult<vesk_base::Bytes>(vesk_base::Bytes{1});
    });
    auto p = std::make_shared<std::promise<steady_clock::time_point>>();
    auto f = p->get_future();
    (*calls)->next([p](auto r) {
      if (!r || !*r || !(**r)->result() || !*(**r)->result()) p->set_value({});
      else p->set_value(steady_clock::now());
    });
    steady_clock::time_point handled = f.get();
    if (handled == steady_clock::time_point{}) {
      ++failed;
      continue;
    }
    answer_to_handled_us += duration<double, std::micro>(handled - sn->last_answer_at()).count();
  }
  state.counters["answer_to_handled_us"] =
      benchmark::Counter(answer_to_handled_us / static_cast<double>(state.iterations() - failed));
  // Against the client's 100 ms tick: below 1 means handled within one tick of the answer's arrival.
  state.counters["handled_vs_tick_ratio"] =
      benchmark::Counter(answer_to_handled_us / static_cast<double>(state.iterations() - failed) / 100000.0);
  state.counters["failed"] = static_cast<double>(failed);
  state.SetLabel("loss " + std::to_string(state.range(0)) + "%");
}
BENCHMARK(BM_CallToAnswer)->Arg(0)->Arg(1)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(60)->UseRealTime();

// Peer of the open: what it must do at the least, sign the device body once.
void BM_SignDeviceBody(benchmark::State& state) {
  testing::TestDevice t = testing::secp_device(90);
  for (auto _ : state) {
    auto hash = t.device.body->raw_hash_value();
    benchmark::DoNotOptimize(t.signer->sign(hash->as_slice(), vesk_base::SignatureSource::ref_index(255)));
  }
  state.SetLabel("peer: the bare signature of the device body that opening a stack signs");
}
BENCHMARK(BM_SignDeviceBody)->Unit(benchmark::kMicrosecond);

void BM_OpenStack(benchmark::State& state) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  static uint8_t n = 100;
  testing::TestDevice t = testing::secp_device(91);
  auto sign_start = steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    auto hash = t.device.body->raw_hash_value();
    benchmark::DoNotOptimize(t.signer->sign(hash->as_slice(), vesk_base::SignatureSource::ref_index(255)));
  }
  double sign_us = duration<double, std::micro>(steady_clock::now() - sign_start).count() / 20;
  size_t before = vesk_base::testing::resident_kib();
  auto open_start = steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(open_stack(n++, 4));
  double open_us = duration<double, std::micro>(steady_clock::now() - open_start).count() /
                   static_cast<double>(state.iterations());
  state.counters["open_vs_sign_ratio"] = open_us / sign_us;
  state.counters["resident_kib_per_stack"] =
      static_cast<double>(vesk_base::testing::resident_kib() - before) / static_cast<double>(state.iterations());
}
// Each open keeps its stack (threads, sockets) until the process ends: a few suffice.
BENCHMARK(BM_OpenStack)->Iterations(20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
