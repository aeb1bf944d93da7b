// The super-node client across a NAT: the double in one namespace, a stack behind a router
// namespace that masquerades; the stack's ping client learns the router's address as its outer
// endpoint, and calls are still answered when the client loses 5 % and 20 % of what it receives.
// A TCP call, which runs on the runtime's workers, reaches a super node from the namespace of the
// stack that made it, not from the workers'.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "vesk_base/base/log.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_runtime/runtime.h"
#include "vesk_wuq/protocol/v0/sn.h"
#include "vesk_wuq/sn/client/ping/client.h"
#include "vesk_wuq/stack/sn_tcp_call.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/testing/netns.h"
#include "vesk_wuq/testing/sn_double.h"
#include "vesk_wuq/testing/stack_open.h"
#include "vesk_wuq/testing/stream_pair.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq {
namespace {

using namespace std::chrono_literals;
using vesk_base::Endpoint;
using vesk_base::IpAddr;
using vesk_wuq::testing::NetnsPair;

// These repeat the address literals of the NatNetns constructor and must change with them: kSn and
// kClient are bound inside their namespaces, and kRouterOut is what the client has to find as its
// outer address.
constexpr IpAddr kSn = IpAddr::v4({10, 232, 1, 1});
constexpr IpAddr kRouterOut = IpAddr::v4({10, 232, 1, 2});
constexpr IpAddr kClient = IpAddr::v4({10, 232, 2, 1});

// sn (10.232.1.1) -- (10.232.1.2) router (10.232.2.2) -- (10.232.2.1) client, the router
// masquerading what the client sends out towards sn.
class NatNetns {
 public:
  // Every step is chained on ok_ through &&, so the first command that fails stops all later ones
  // and leaves ok() false. Nothing is thrown, so the destructor still clears away a half-built
  // network.
  NatNetns() {
    // The process id keeps test processes that run side by side apart; two objects alive in one
    // process would collide on the same names.
    std::string id = std::to_string(::getpid());
    sn_ = "nl-sn-" + id;
    rt_ = "nl-rt-" + id;
    cl_ = "nl-cl-" + id;
    auto run = [](std::vector<std::string> argv) { return NetnsPair::run(argv) == 0; };
    ok_ = run({"ip", "netns", "add", sn_}) && run({"ip", "netns", "add", rt_}) && run({"ip", "netns", "add", cl_});
    for (const auto& ns : {sn_, rt_, cl_}) ok_ = ok_ && run({"ip", "-n", ns, "link", "set", "lo", "up"});
    // Each veth pair is made with its far end already in the router's namespace. The names out0
    // and in0 given here are the ones the link loop and the masquerade rule rely on.
    ok_ = ok_ && run({"ip", "-n", sn_, "link", "add", "eth0", "type", "veth", "peer", "name", "out0", "netns", rt_}) &&
          run({"ip", "-n", cl_, "link", "add", "eth0", "type", "veth", "peer", "name", "in0", "netns", rt_}) &&
          run({"ip", "-n", sn_, "addr", "add", "10.232.1.1/24", "dev", "eth0"}) &&
          run({"ip", "-n", rt_, "addr", "add", "10.232.1.2/24", "dev", "out0"}) &&
          run({"ip", "-n", rt_, "addr", "add", "10.232.2.2/24", "dev", "in0"}) &&
          run({"ip", "-n", cl_, "addr", "add", "10.232.2.1/24", "dev", "eth0"});
    // Links come up before the default route is added, since the kernel refuses a gateway it
    // cannot yet reach through a live interface.
    for (auto [ns, dev] : {std::pair{sn_, "eth0"}, {rt_, "out0"}, {rt_, "in0"}, {cl_, "eth0"}}) {
      ok_ = ok_ && run({"ip", "-n", ns, "link", "set", dev, "up"});
    }
    ok_ = ok_ && run({"ip", "-n", cl_, "route", "add", "default", "via", "10.232.2.2"}) &&
          run({"ip", "netns", "exec", rt_, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}) &&
          NetnsPair::run({"ip", "netns", "exec", rt_, "nft", "-f", "-"},
                         "table ip nat { chain post { type nat hook postrouting priority 100;\n"
                         "  oifname \"out0\" masquerade; }; }\n") == 0;
  }
  // The existence check lets this run after a setup that stopped halfway. Deleting a namespace
  // takes its veth ends along, so links need no removal of their own.
  ~NatNetns() {
    for (const auto& ns : {sn_, rt_, cl_}) {
      if (std::filesystem::exists("/run/netns/" + ns)) NetnsPair::run({"ip", "netns", "del", ns});
    }
  }
  bool ok() const { return ok_; }
  // The flush replaces the rule of an earlier call, so 20 after 5 means 20 % and not both in a
  // row; the router's nat table lies in another namespace and is untouched. The generator yields 0
  // to 99, so "< 5" drops five values in a hundred. The chain hooks input, so what the client
  // sends is not dropped here.
  bool client_loss(int percent) {
    std::string rules = "flush ruleset\ntable inet impair { chain input { type filter hook input priority 0;\n"
                        "  iif \"eth0\" numgen random mod 100 < " + std::to_string(percent) + " drop; }; }\n";
    return NetnsPair::run({"ip", "netns", "exec", cl_, "nft", "-f", "-"}, rules) == 0;
  }
  // Runs f on a thread of its own, because setns moves just the calling thread and the test's
  // thread has to stay where it is. Sockets f opens keep the namespace they were created in after
  // the thread ends. The join makes it fine for f to capture the caller's locals by reference.
  template <class F>
  auto in(const std::string& ns, F f) -> decltype(f()) {
    // If the namespace cannot be entered, f never runs and this default value comes back, a null
    // pointer or empty optional for the callers here, so they must check it. F's result type has
    // to be default-constructible.
    decltype(f()) result{};
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) result = f();
      if (fd >= 0) ::close(fd);
    });
    t.join();
    return result;
  }
  std::string sn_, rt_, cl_;

 private:
  bool ok_ = false;
};

// Turns the asynchronous call into a blocking one. An error means the call did not start, failed
// or gave nothing within 60 s; an empty optional means that next() delivered no session.
ZarvyResult<std::optional<std::shared_ptr<CallSession>>> call_once(Stack& stack, const DeviceId& sn,
                                                                   const DeviceId& callee) {
  auto calls = stack.sn_client()->call()->call(std::nullopt, {sn}, callee, [](const protocol::SnCall&) {
    return ZarvyResult<Bytes>(Bytes{7});
  });
  if (!calls) return calls.error();
  // Shared with the callback, which may still fire after the wait below has given up and this
  // function has returned.
  auto p = std::make_shared<std::promise<ZarvyResult<std::optional<std::shared_ptr<CallSession>>>>>();
  auto f = p->get_future();
  (*calls)->next([p](auto r) { p->set_value(std::move(r)); });
  if (f.wait_for(60s) != std::future_status::ready) return ZarvyError(ZarvyErrorCode::Timeout, "test waited");
  return f.get();
}

TEST(SnNatTest, ClientLearnsTheRoutersAddressAndCallsSurviveLoss) {
  if (auto why = NetnsPair::missing(); !why.empty()) GTEST_SKIP() << "network namespaces unusable: " << why;
  NatNetns net;
  ASSERT_TRUE(net.ok());
  auto sn = net.in(net.sn_, [] {
    auto s = vesk_wuq::testing::SnDouble::open(vesk_wuq::testing::secp_device(81), {Endpoint(vesk_base::Protocol::Udp, kSn, 0)});
    return s ? *s : nullptr;
  });
  ASSERT_TRUE(sn);
  auto callee = vesk_wuq::testing::secp_device(82);
  // No stack is opened for the callee; the double is merely told of its device.
  sn->add_device(callee.device);
  auto t = vesk_wuq::testing::secp_device(83);
  auto stack = net.in(net.cl_, [&]() -> std::shared_ptr<Stack> {
    StackOpenParams params = StackOpenParams::create("test");
    params.known_sn = std::vector<Device>{sn->device()};
    return vesk_wuq::testing::open_stack(t, {Endpoint(vesk_base::Protocol::Udp, kClient, 0)}, std::move(params));
  });
  ASSERT_TRUE(stack);

  auto client = PingClient::create(stack, std::make_shared<TempSeqGenerator>(vesk_base::real_clock()), PingClientTimes{},
                                   stack->local_device(), sn->device());
  stack->sn_client()->ping()->set_client(client);
  auto p = std::make_shared<std::promise<ZarvyResult<SnStatus>>>();
  auto f = p->get_future();
  client->wait_online([p](ZarvyResult<SnStatus> s) { p->set_value(std::move(s)); });
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  auto status = f.get();
  ASSERT_TRUE(status && *status == SnStatus::Online);
  // The address alone is compared, as the router may pick another source port. outer() can still
  // be empty, hence the check before it is read.
  ASSERT_TRUE(vesk_base::testing::eventually([&] {
    auto outer = stack->interfaces().at(0)->outer();
    return outer && outer->addr().ip() == kRouterOut;
  })) << "the router's address is the outer endpoint";
  // The outer endpoint is recorded a moment before the re-signed device that publishes it.
  EXPECT_TRUE(vesk_base::testing::eventually([&] {
    auto published = client->local_device().connect_info()->endpoints;
    return std::any_of(published.begin(), published.end(), [](const Endpoint& e) { return e.addr().ip() == kRouterOut; });
  }));

  // Loss starts only now, so going online is not disturbed by it. If each answer were a single
  // datagram never repeated, ten calls would all succeed with a chance of about 0.95^10 = 0.60 at
  // 5 % and 0.8^10 = 0.11 at 20 %.
  for (int loss : {5, 20}) {
    ASSERT_TRUE(net.client_loss(loss));
    for (int i = 0; i < 10; ++i) {
      auto got = call_once(*stack, sn->id(), callee.id);
      ASSERT_TRUE(got && *got) << "loss " << loss;
      auto result = (**got)->result();
      ASSERT_TRUE(result && *result) << "loss " << loss << ": " << (result ? result->error().to_string() : "none");
    }
  }
}

// The super node's TCP listener in b, which only a reaches; the stack in a, the runtime's workers
// started in the process's own namespace, where b's address means nothing.
TEST(SnTcpCallNetnsTest, TheCallConnectsFromTheStacksNamespaceNotTheWorkers) {
  if (auto why = NetnsPair::missing(); !why.empty()) GTEST_SKIP() << "network namespaces unusable: " << why;
  ASSERT_GT(vesk_runtime::worker_threads(), 0u);  // the workers start here, outside a and b
  NetnsPair net;
  ASSERT_TRUE(net.ok());
  auto sn = net.in_b([] {
    auto s = vesk_wuq::testing::SnDouble::open(vesk_wuq::testing::secp_device(84),
                                               {Endpoint(vesk_base::Protocol::Udp, NetnsPair::kB, 0)});
    return s ? *s : nullptr;
  });
  ASSERT_TRUE(sn);
  // The optional gives in() a default value to return: an empty one means b was not entered, while
  // an error inside it means the listener did not open.
  auto tcp_ep = net.in_b([&] {
    return std::optional(sn->listen_tcp(Endpoint(vesk_base::Protocol::Tcp, NetnsPair::kB, 0)));
  });
  ASSERT_TRUE(tcp_ep && *tcp_ep);
  auto callee = vesk_wuq::testing::secp_device(85);
  sn->add_device(callee.device);
  auto t = vesk_wuq::testing::secp_device(86);
  auto stack = net.in_a([&]() -> std::shared_ptr<Stack> {
    StackOpenParams params = StackOpenParams::create("test");
    params.known_sn = std::vector<Device>{sn->device()};
    auto s = vesk_wuq::testing::open_device(t, {Endpoint(vesk_base::Protocol::Udp, NetnsPair::kA, 0)}, std::move(params));
    return s ? *s : nullptr;
  });
  ASSERT_TRUE(stack);

  protocol::SnCall call{0, 0, TempSeq(7), sn->id(), callee.id, t.id, std::nullopt, std::nullopt,
                        stack->local_device(), 0, Bytes{1, 2}, false};
  auto session = CallSession::create(stack, sn->id(), call);
  ASSERT_TRUE(session);
  // start() is called from the test's own namespace, so socket_namespace() is what ties the
  // connection to a. The 30 s given here stay below the 60 s wait.
  auto tcp = SnTcpCall::create(*session, **tcp_ep, 30s, stack->socket_namespace(), stack->alarms());
  auto p = std::make_shared<std::promise<CallOutcome>>();
  auto f = p->get_future();
  tcp->start([p](CallOutcome o) { p->set_value(std::move(o)); });
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  CallOutcome o = f.get();
  ASSERT_TRUE(o.result) << o.result.error().to_string();
  EXPECT_EQ(o.result->desc_device_id()->to_string(), callee.id.to_string());
}

}  // namespace
}  // namespace vesk_wuq
