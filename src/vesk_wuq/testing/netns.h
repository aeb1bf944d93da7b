// Two network namespaces joined by a veth pair, for tests between real network stacks:
// a = 10.231.0.1, b = 10.231.0.2 (each side's device is "eth0"), names unique per process and
// fixture, removed when the fixture goes (also when the test fails). Loss is an nftables rule on
// each receiver's input hook (a drop on output is no loss: the sender's stack retries). With a
// delay, the path runs through a third namespace instead: veth, bridge and tap on each side, a
// vde_switch hub on a's tap and a wirefilter delaying each direction between the hub and b's tap
// (this kernel has no netem).
//
//   auto why = NetnsPair::missing();            // "not root", "no nft", ... or empty
//   if (!why.empty()) GTEST_SKIP() << why;
//   NetnsPair net(/*loss_percent=*/5);
//   auto a = net.in_a([&] { return LoopbackStack::open(1, NetnsPair::kA); });
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "vesk_base/base/ip_addr.h"

namespace vesk_wuq::testing {

class NetnsPair {
 public:
  static constexpr vesk_base::IpAddr kA = vesk_base::IpAddr::v4({10, 231, 0, 1});
  static constexpr vesk_base::IpAddr kB = vesk_base::IpAddr::v4({10, 231, 0, 2});

  // What this machine lacks for the fixture, or empty when it has it all; with `delay`, what it
  // lacks for the delayed path too.
  static std::string missing(bool delay = false);

  // `delay`: wirefilter's form, "20+5" for 15 to 25 ms each way; empty for a bare veth pair.
  explicit NetnsPair(int loss_percent = 0, const std::string& delay = {});
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  bool ok() const { return ok_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

  // Runs `f` on a thread that has entered the namespace, and returns its result: sockets made
  // there stay in that namespace.
  template <class F>
  auto in(const std::string& ns, F f) -> decltype(f()) {
    decltype(f()) result{};
    std::thread t([&] {
      if (enter(ns)) result = f();
    });
    t.join();
    return result;
  }
  template <class F>
  auto in_a(F f) {
    return in(a_, std::move(f));
  }
  template <class F>
  auto in_b(F f) {
    return in(b_, std::move(f));
  }

  // Runs a program (no shell) and gives its exit status.
  static int run(const std::vector<std::string>& argv, const std::string& stdin_text = {});

 private:
  static bool enter(const std::string& ns);
  bool set_loss(const std::string& ns, int percent);

  bool set_up_delay(const std::string& id, const std::string& delay);

  std::string a_, b_, mid_, dir_;
  bool ok_ = false;
};

}  // namespace vesk_wuq::testing
