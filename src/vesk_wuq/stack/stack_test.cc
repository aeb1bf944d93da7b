// Stacks opened for real on loopback addresses of their own, with the super-node double beside
// them: what an open publishes and logs, how it fails, and calls through the double.
#include "vesk_wuq/stack/stack.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "vesk_base/base/log.h"
#include "vesk_base/base/time.h"
#include "vesk_base/objects/object_signer.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_runtime/alarm.h"
#include "vesk_runtime/runtime.h"
#include "vesk_wuq/ndn/mem_store.h"
#include "vesk_wuq/protocol/v0/sn.h"
#include "vesk_wuq/sn/client/ping/client.h"
#include "vesk_wuq/stream/guard.h"
#include "vesk_wuq/testing/blocking_poll.h"
#include "vesk_wuq/testing/greeting_builder.h"
#include "vesk_wuq/testing/ndn_fakes.h"
#include "vesk_wuq/testing/sn_double.h"
#include "vesk_wuq/testing/stack_open.h"
#include "vesk_wuq/testing/stream_handshake.h"
#include "vesk_wuq/testing/stream_pair.h"
#include "vesk_wuq/testing/test_devices.h"
#include "vesk_wuq/testing/weak_boxes.h"
#include "vesk_wuq/utils/ndn/download.h"

namespace vesk_wuq {
namespace {

using vesk_base::Endpoint;
using vesk_base::IpAddr;
using vesk_base::Protocol;
using vesk_base::testing::eventually;
using vesk_wuq::testing::SnDouble;
using vesk_wuq::testing::TestDevice;
using vesk_wuq::testing::secp_device;
using vesk_wuq::testing::weak_boxes;
using namespace std::chrono_literals;

Endpoint udp(uint8_t last, uint16_t port = 0) { return Endpoint(Protocol::Udp, IpAddr::v4({127, 0, 0, last}), port); }
Endpoint tcp(uint8_t last, uint16_t port = 0) { return Endpoint(Protocol::Tcp, IpAddr::v4({127, 0, 0, last}), port); }

class CaptureSink final : public vesk_base::log::Sink {
 public:
  void write(const vesk_base::log::Record& r) noexcept override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(r.target) + " " + std::string(r.message));
  }
  size_t count(const std::string& part) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<CaptureSink>();
    previous = vesk_base::log::set_sink(sink);
    level = vesk_base::log::max_level();
    vesk_base::log::set_max_level(vesk_base::log::Level::Info);
  }
  void TearDown() override {
    vesk_base::log::set_max_level(level);
    vesk_base::log::set_sink(previous);
  }

  static Device with_endpoints(const TestDevice& t, std::vector<Endpoint> eps) {
    Device d = t.device;
    d.mut_connect_info()->endpoints = std::move(eps);
    return d;
  }

  std::shared_ptr<CaptureSink> sink;
  std::shared_ptr<vesk_base::log::Sink> previous;
  vesk_base::log::Level level;
};

using NextResult = ZarvyResult<std::optional<std::shared_ptr<CallSession>>>;

NextResult next_session(const std::shared_ptr<CallSessions>& calls) {
  auto p = std::make_shared<std::promise<NextResult>>();
  auto f = p->get_future();
  calls->next([p](NextResult r) { p->set_value(std::move(r)); });
  if (f.wait_for(60s) != std::future_status::ready) return ZarvyError(ZarvyErrorCode::Timeout, "test waited too long");
  return f.get();
}

ZarvyResult<Bytes> payload(const protocol::SnCall&) { return Bytes{0xAB, 0xCD, 0xEF}; }

TEST_F(StackTest, OpenPublishesWhatItBoundSignedAndLogsIt) {
  TestDevice t = secp_device(21);
  TestDevice p1 = secp_device(22), p2 = secp_device(23);
  // IPv6 local endpoints are never published, whether or not this machine could bind one.
  Endpoint v6(Protocol::Udp, *IpAddr::parse("::1"), 0);
  Device d = with_endpoints(t, {tcp(1), udp(1), v6, udp(1)});
  d.mut_connect_info()->passive_pn_list = {p1.id};
  uint64_t future = vesk_base::zarvy_time_now() + 3600ULL * 1000000;
  d.body->update_time = future;
  StackOpenParams params = StackOpenParams::create("test");
  params.passive_pn = std::vector<Device>{p1.device, p2.device};
  params.config.statistic_interval = 100ms;
  params.tcp_port_mapping = std::vector<std::pair<Endpoint, uint16_t>>{{tcp(1), 7000}};
  auto opened = Stack::open(d, t.key, std::move(params));
  ASSERT_TRUE(opened) << opened.error().to_string();
  const Stack& s = **opened;

  const Device& pub = s.local_device();
  std::vector<Endpoint> bound;
  for (const auto& i : s.interfaces()) {
    if (i->local().addr().is_ipv4()) bound.push_back(udp(1, i->bound_port()));
  }
  ASSERT_EQ(s.tcp_listeners().size(), 1u);
  bound.push_back(tcp(1, s.tcp_listeners()[0]->bound_port()));
  ASSERT_EQ(bound.size(), 3u);
  std::sort(bound.begin(), bound.end());
  EXPECT_EQ(pub.connect_info()->endpoints, bound);
  for (const auto& ep : bound) EXPECT_NE(ep.addr().port(), 0) << ep.to_string();
  EXPECT_EQ(s.tcp_listeners()[0]->mapping_port(), 7000) << "the mapped port reaches its listener";
  EXPECT_TRUE(device_body_signed(pub));
  EXPECT_EQ(pub.connect_info()->passive_pn_list, (std::vector<DeviceId>{p1.id, p1.id, p2.id}))
      << "appended after what the device listed, duplicates kept";
  EXPECT_EQ(pub.body->update_time, future + 1) << "a stored time ahead of now is published plus one";

  std::string name = "WuqStack{local:" + t.id.to_string() + "}";
  EXPECT_EQ(sink->count(name + ": opened, version 0.5.4"), 1u);
  EXPECT_EQ(sink->count(name + " reset_known_sn_list []"), 1u);
  EXPECT_TRUE(eventually([&] { return sink->count(name + " statistic: TunnelCount: 0") >= 3; }));
}

// An address no other test binds: the probed port, free again for the stack to take, is not
// taken meanwhile by a test running beside this one.
constexpr uint8_t kQuiet = 93;

TEST_F(StackTest, FailedOpensLeaveNothingRunning) {
  // A port known free, so that a failed open can be seen to have released it.
  uint16_t port;
  {
    auto probe = udp::Interface::bind(udp(kQuiet), std::nullopt, std::nullopt, UdpInterfaceConfig{});
    ASSERT_TRUE(probe);
    port = (*probe)->bound_port();
  }
  auto taken = interface::tcp::Listener::bind(Endpoint(Protocol::Tcp, IpAddr::v4({127, 0, 0, 1}), 0), std::nullopt,
                                              std::nullopt);
  ASSERT_TRUE(taken);
  uint16_t debug_port = (*taken)->bound_port();

  TestDevice t = secp_device(24);
  Device bodiless = t.device;
  bodiless.body.reset();
  struct Case {
    const char* name;
    Device device;
    std::optional<DebugConfig> debug;
    ZarvyErrorCode want;
  };
  std::vector<Case> cases = {
      {"no body", bodiless, std::nullopt, ZarvyErrorCode::InvalidParam},
      {"debug host a name", with_endpoints(t, {udp(kQuiet, port), tcp(kQuiet, port)}), DebugConfig{"localhost", nullptr, 0, {}, false},
       ZarvyErrorCode::InvalidParam},
      {"debug host IPv6", with_endpoints(t, {udp(kQuiet, port), tcp(kQuiet, port)}), DebugConfig{"::1", nullptr, 0, {}, false},
       ZarvyErrorCode::InvalidParam},
      {"debug port taken", with_endpoints(t, {udp(kQuiet, port), tcp(kQuiet, port)}), DebugConfig{"127.0.0.1", nullptr, debug_port, {}, false},
       vesk_base::error_code_from_errno(EADDRINUSE)},
      {"debug host off loopback", with_endpoints(t, {udp(kQuiet, port)}), DebugConfig{"192.0.2.1", nullptr, 0, {}, false},
       ZarvyErrorCode::PermissionDenied},
  };
  for (const auto& c : cases) {
    StackOpenParams params = StackOpenParams::create("test");
    params.config.debug = c.debug;
    auto r = Stack::open(c.device, t.key, std::move(params));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), c.want) << c.name << ": " << r.error().to_string();
    auto again = udp::Interface::bind(udp(kQuiet, port), std::nullopt, std::nullopt, UdpInterfaceConfig{});
    EXPECT_TRUE(again) << c.name << ": the interface of a failed open is closed: " << (again ? "" : again.error().to_string());
    auto again_tcp = interface::tcp::Listener::bind(tcp(kQuiet, port), std::nullopt, std::nullopt);
    EXPECT_TRUE(again_tcp) << c.name << ": the listener of a failed open is closed";
  }
  EXPECT_EQ(sink->count("opened, version"), 0u);
}

using testing::open_on;
using testing::tcp_of;

size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A stack opened without alarms runs its timers on a runtime worker, with no thread of its own
// for them: it starts exactly the threads of a stack given alarms (its receive loops and
// listeners), and what it sets through its alarms fires on a worker.
TEST_F(StackTest, WithoutAlarmsTheStacksTimersRunOnAWorker) {
  // The threads a process makes once, for its first stack, are up before anything is counted.
  auto first = open_on(47, 47);
  ASSERT_TRUE(first) << first.error().to_string();
  vesk_runtime::WorkerAlarmFactory given;
  StackOpenParams with = StackOpenParams::create("test");
  with.alarms = &given;
  size_t before = thread_count();
  auto a = open_on(48, 48, std::move(with));
  ASSERT_TRUE(a) << a.error().to_string();
  const size_t with_given = thread_count() - before;
  before = thread_count();
  auto b = open_on(49, 49);
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(thread_count() - before, with_given);

  std::promise<bool> on_worker;
  auto alarm = (*b)->alarms().create_alarm([&] { on_worker.set_value(vesk_runtime::on_worker_thread()); });
  alarm->set((*b)->alarms().clock().now());
  auto fired = on_worker.get_future();
  ASSERT_EQ(fired.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(fired.get());
}

// A stack whose statistic line, which `tick_line` names, comes every millisecond.
StackOpenParams ticking_every_millisecond() {
  StackOpenParams params = StackOpenParams::create("test");
  params.config.statistic_interval = 1ms;
  return params;
}
std::string tick_line(uint8_t device) { return "WuqStack{local:" + secp_device(device).id.to_string() + "} statistic:"; }

size_t threads_of_this_process() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

// A closed stack hears nothing more: its timers stop and its receive threads are gone when close
// returns. It closes once, and never on a worker, where the joins would hold the worker.
TEST_F(StackTest, CloseStopsTheTimersAndJoinsTheReceiveThreads) {
  auto s = open_on(51, 51, ticking_every_millisecond());
  ASSERT_TRUE(s) << s.error().to_string();
  const std::string ticked = tick_line(51);
  ASSERT_TRUE(eventually([&] { return sink->count(ticked) >= 2; }));
  auto on_worker = vesk_runtime::block_on([](std::shared_ptr<Stack> stack) -> vesk_runtime::Task<ZarvyResult<void>> {
    co_return stack->close();
  }(*s));
  ASSERT_FALSE(on_worker);
  EXPECT_EQ(on_worker.error().code(), ZarvyErrorCode::ErrorState);
  EXPECT_FALSE((*s)->closed());

  const size_t threads = threads_of_this_process();
  ASSERT_TRUE((*s)->close());
  EXPECT_TRUE((*s)->closed());
  EXPECT_LE(threads_of_this_process(), threads - (*s)->interfaces().size());
  const size_t ticks = sink->count(ticked);
  std::this_thread::sleep_for(20ms);  // a dozen statistic times
  EXPECT_LE(sink->count(ticked), ticks + 1) << "a tick under way when it closed, at most";
  EXPECT_TRUE((*s)->close()) << "once closed, closing again does nothing";
}

// The runtime may shut down while stacks are open (at a program's end): they are closed first,
// their timers fall silent, and what still sets or drops their alarms (the stack's users) stays
// safe.
TEST_F(StackTest, RuntimeShutdownWithAStackOpenSilencesItsTimers) {
  auto s = open_on(50, 50, ticking_every_millisecond());
  ASSERT_TRUE(s) << s.error().to_string();
  const std::string ticked = tick_line(50);
  ASSERT_TRUE(eventually([&] { return sink->count(ticked) >= 2; }));
  vesk_runtime::shutdown();
  EXPECT_TRUE((*s)->closed());
  const size_t ticks = sink->count(ticked);
  auto alarm = (*s)->alarms().create_alarm([] {});
  alarm->set((*s)->alarms().clock().now());
  EXPECT_TRUE(alarm->is_set());
  alarm->cancel();
  alarm.reset();
  std::this_thread::sleep_for(20ms);  // a dozen statistic times
  EXPECT_EQ(sink->count(ticked), ticks);
}

// A direct TCP tunnel from `from` to `to`, Active on both sides; empty (with the test failed)
// when it does not get there.
TunnelGuard tcp_tunnel(const Stack& from, const Stack& to) {
  TunnelGuard g = from.tunnel_manager()->create_container(to.local_device().desc);
  auto c = g->container();
  auto created = c->create_tunnel(EndpointPair(tcp_of(from), tcp_of(to)), ProxyType::none());
  EXPECT_TRUE(created.has_value()) << created.error().to_string();
  if (!created) return nullptr;
  auto t = created->first.as<tcp::Tunnel>();
  EXPECT_TRUE(t) << "the stack makes TCP tunnels";
  if (!t || !t->connect().has_value()) return nullptr;
  if (!eventually([&] { return c->state().is_active(); })) return nullptr;
  const bool theirs = eventually([&] {
    auto back = to.tunnel_manager()->container_of(from.local_id());
    return back && (*back)->container()->state().is_active();
  });
  EXPECT_TRUE(theirs) << "the accepted connection reached the remote's tunnel manager";
  return theirs ? g : nullptr;
}

TEST_F(StackTest, DirectTcpTunnelBetweenTwoStacksGoesActiveAndCarriesADatagram) {
  auto a = open_on(1, 25), b = open_on(2, 26);
  ASSERT_TRUE(a && b) << (a ? b.error().to_string() : a.error().to_string());
  const Endpoint b_tcp = tcp_of(**b);
  ASSERT_NE(std::find((*b)->local_device().connect_info()->endpoints.begin(),
                      (*b)->local_device().connect_info()->endpoints.end(), b_tcp),
            (*b)->local_device().connect_info()->endpoints.end())
      << "the listener's endpoint is published";
  TunnelGuard g = tcp_tunnel(**a, **b);
  ASSERT_TRUE(g);

  // Through the datagram services: a's route finds the Active container and its TCP tunnel.
  auto bound = (*b)->datagram_manager()->bind(7);
  ASSERT_TRUE(bound) << bound.error().to_string();
  auto sender = (*a)->datagram_manager()->bind(0);
  ASSERT_TRUE(sender);
  DatagramOptions options;
  ASSERT_TRUE(sender->tunnel().send_to(Bytes{4, 5, 6}, options, (*b)->local_id(), 7).has_value());
  std::vector<Datagram> got;
  ASSERT_TRUE(eventually([&] {
    if (auto r = bound->tunnel().recv_v(nullptr)) got = *r;
    return !got.empty();
  }));
  EXPECT_EQ(got[0].data, (Bytes{4, 5, 6}));
  EXPECT_EQ(got[0].source.remote, (*a)->local_id());
}

ZarvyResult<StreamGuard> connect_stream(const Stack& from, const Stack& to, uint16_t vport, Bytes question) {
  std::promise<ZarvyResult<std::shared_ptr<StreamContainer>>> p;
  auto f = p.get_future();
  const Device& remote = to.local_device();
  from.stream_manager()->connect(vport, std::move(question), BuildTunnelParams{remote.desc, std::nullopt, remote},
                                 [&p](ZarvyResult<std::shared_ptr<StreamContainer>> r) { p.set_value(std::move(r)); });
  if (f.wait_for(60s) != std::future_status::ready) return ZarvyError(ZarvyErrorCode::Timeout, "connect hung");
  VESK_TRY(auto s, f.get());
  return StreamGuard::from(std::move(s));
}

// Whether `ep` (an address and port this machine has) can be bound by a fresh socket: a TCP one
// with SO_REUSEADDR, as any server binds, so that only a socket still listening there stands in
// the way, not a closed connection's TIME_WAIT.
bool can_bind(const Endpoint& ep) {
  const bool is_tcp = ep.is_tcp();
  vesk_base::UniqueFd fd(::socket(AF_INET, (is_tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  const int on = 1;
  if (is_tcp) (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ep.addr().port());
  const auto& ip = ep.addr().ip();
  std::memcpy(&sa.sin_addr, ip.octets().data(), 4);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return false;
  return !is_tcp || ::listen(fd.get(), 1) == 0;
}

// A plain TCP connection to a console, which sends nothing: the console waits for its line. Its
// reads give up after two minutes rather than hang the test.
vesk_base::UniqueFd idle_console_connection(uint16_t port) {
  vesk_base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval wait{120, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  return fd;
}

// Closing ends what a stack runs, not only what reaches it: with a UDP tunnel and a stream on it,
// a TCP tunnel and a console connection open, the close ends the remote's TCP tunnel and stream
// and the console connection, refuses what would start anything new, and once the last guard
// goes the stack is destroyed and every port it had is free again.
TEST_F(StackTest, CloseEndsTunnelsStreamsAndTheConsoleAndFreesTheStackAndItsPorts) {
  // Tunnels greeted over UDP and streams the package way, so the stream is on the UDP tunnel.
  auto greet_a = std::make_shared<testing::GreetingBuilders>(), greet_b = std::make_shared<testing::GreetingBuilders>();
  StackOpenParams pb = StackOpenParams::create("test");
  pb.builders = greet_b;
  pb.stream_builders = std::make_shared<testing::PackageHandshakes>();
  pb.config.debug = DebugConfig{"127.0.0.1", nullptr, 0, {}, false};
  auto opened_b = open_on(62, 62, std::move(pb));
  ASSERT_TRUE(opened_b) << opened_b.error().to_string();
  std::shared_ptr<Stack> b = std::move(*opened_b);
  StackOpenParams pa = StackOpenParams::create("test");
  pa.builders = greet_a;
  pa.stream_builders = std::make_shared<testing::PackageHandshakes>();
  pa.known_device = std::vector<Device>{b->local_device()};
  auto opened_a = open_on(61, 61, std::move(pa));
  ASSERT_TRUE(opened_a) << opened_a.error().to_string();
  std::shared_ptr<Stack> a = std::move(*opened_a);
  greet_a->attach(a, a->interfaces().at(0)->local());
  greet_b->attach(b, b->interfaces().at(0)->local());

  auto sender = a->datagram_manager()->bind(0);
  ASSERT_TRUE(sender);
  DatagramOptions options;
  ASSERT_TRUE(sender->tunnel().send_to(Bytes{1}, options, b->local_id(), 9).has_value());
  ASSERT_TRUE(eventually([&] {
    auto c = a->tunnel_manager()->container_of(b->local_id());
    auto back = b->tunnel_manager()->container_of(a->local_id());
    return c && (*c)->container()->state().is_active() && back && (*back)->container()->state().is_active();
  }));
  auto pair = testing::open_stream_pair(*a, *b, 80);
  ASSERT_TRUE(pair) << pair.error().to_string();
  TunnelGuard to_b = a->tunnel_manager()->container_of(b->local_id()).value_or(nullptr);
  ASSERT_TRUE(to_b && to_b->container()->state().is_active());
  auto published_udp = [](const Stack& s) {
    for (const Endpoint& e : s.local_device().connect_info()->endpoints) {
      if (e.is_udp()) return e;
    }
    return Endpoint();
  };
  const EndpointPair udp_pair(a->interfaces().at(0)->local(), published_udp(*b));
  auto udp_tunnel = to_b->container()->tunnel_of(udp_pair);
  ASSERT_TRUE(udp_tunnel && (*udp_tunnel)->state().is_active()) << "the stream's UDP tunnel " << udp_pair.to_string();
  ASSERT_TRUE(tcp_tunnel(*a, *b));
  const EndpointPair tcp_pair(tcp_of(*a), tcp_of(*b));
  vesk_base::UniqueFd console = idle_console_connection(b->debug_console()->port());

  const std::vector<Endpoint> ports = {published_udp(*b), tcp_of(*b),
                                       Endpoint(Protocol::Tcp, IpAddr::v4({127, 0, 0, 1}), b->debug_console()->port())};
  for (const Endpoint& p : ports) ASSERT_FALSE(can_bind(p)) << p.to_string() << " is the open stack's";

  std::weak_ptr<Stack> weak = b;
  ASSERT_TRUE(b->close());

  // The remote sees its TCP tunnel go and its stream end.
  EXPECT_TRUE(eventually([&] {
    auto t = to_b->container()->tunnel_of(tcp_pair);
    return !t || (*t)->state().is_dead();
  }, 120s)) << "a's TCP tunnel to the closed stack";
  uint8_t byte = 0;
  auto read = testing::read_some(pair->mine, MutByteSpan(&byte, 1));
  EXPECT_TRUE(!read || *read == 0) << "a's stream ends";
  // The console connection is closed by the console, not left waiting for its line: an orderly
  // end once accepted, a reset when the listener closed before it took the connection.
  const ssize_t console_read = ::recv(console.get(), &byte, 1, 0);
  EXPECT_TRUE(console_read == 0 || (console_read < 0 && errno == ECONNRESET))
      << console_read << " " << std::strerror(errno);

  // What would start something fails on the closed stack.
  auto datagram_sent = b->send_datagram(testing::datagram(1), a->local_id(), false);
  ASSERT_FALSE(datagram_sent);
  EXPECT_EQ(datagram_sent.error().code(), ZarvyErrorCode::ErrorState);
  auto built = b->tunnel_manager()->create_container(a->local_device().desc)->container()->build_send(
      testing::datagram(2), BuildTunnelParams{a->local_device().desc, std::nullopt, a->local_device()}, false);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().code(), ZarvyErrorCode::ErrorState) << built.error().to_string();
  auto stream = connect_stream(*b, *a, 80, Bytes{1});
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().code(), ZarvyErrorCode::ErrorState) << stream.error().to_string();
  auto listened = b->stream_manager()->listen(81);
  ASSERT_FALSE(listened);
  EXPECT_EQ(listened.error().code(), ZarvyErrorCode::ErrorState);
  auto called = b->sn_client()->call()->call(std::nullopt, {a->local_id()}, a->local_id(), payload);
  ASSERT_FALSE(called);
  EXPECT_EQ(called.error().code(), ZarvyErrorCode::ErrorState) << called.error().to_string();

  // The last outside guards go (the remote's stream holds nothing of it): the stack is destroyed,
  // and every port it had can be bound again.
  pair->theirs = StreamGuard();
  pair->listener = StreamListenerGuard();
  b.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }, 120s)) << "the closed stack is destroyed";
  for (const Endpoint& p : ports) {
    EXPECT_TRUE(eventually([&] { return can_bind(p); }, 120s)) << p.to_string() << " is free again";
  }
}

TEST_F(StackTest, ChunkCrossesBetweenTwoStacksThroughTheirNamedDataServices) {
  auto [id, bytes] = testing::random_chunk(1416 * 30 + 5, 27);
  auto store = std::make_shared<MemChunkStore>();
  store->add(id, std::make_shared<const Bytes>(bytes));
  StackOpenParams pa = StackOpenParams::create("test");
  pa.chunk_store = store->clone_as_reader();
  auto a = open_on(1, 27, std::move(pa));
  ASSERT_TRUE(a) << a.error().to_string();
  StackOpenParams pb = StackOpenParams::create("test");
  pb.known_device = std::vector<Device>{(*a)->local_device()};
  auto b = open_on(2, 28, std::move(pb));
  ASSERT_TRUE(b) << b.error().to_string();
  // No tunnel builders here: B reaches A over a TCP tunnel it opens itself, and the download's
  // commands, answers and pieces all find it.
  TunnelGuard g = tcp_tunnel(**b, **a);
  ASSERT_TRUE(g);

  auto got = ndn::download_chunk(*(*b)->ndn(), id, std::nullopt,
                                 SampleDownloadContext::desc_streams("test", {(*a)->local_device().desc}));
  ASSERT_TRUE(got) << got.error().to_string();
  std::optional<ZarvyError> failed;
  const Bytes read = testing::read_all(*got->second, failed);
  ASSERT_FALSE(failed) << failed->to_string();
  EXPECT_TRUE(read == bytes);
  EXPECT_NE((*b)->statistic().find(", StreamCount: 0, ChannelCount: 1"), std::string::npos) << (*b)->statistic();

  // The same tunnel offers streams the TCP way; nothing listens on A's port 80, so the stream's
  // own connection is refused and the connect ends, not left hanging.
  auto stream = connect_stream(**b, **a, 80, Bytes{1});
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().code(), ZarvyErrorCode::ErrorState) << stream.error().to_string();
  EXPECT_EQ(sink->count(" cancel connecting with error: err: ("), 1u);
  EXPECT_TRUE(eventually([&] { return (*b)->statistic().find("StreamCount: 0") != std::string::npos; }));
}

TEST_F(StackTest, StreamOpenedOverAUdpTunnelIsAcceptedByTheRemoteStacksListener) {
  // The tunnel builders greet over UDP and the handshake fakes speak the package way; the stream
  // manager, its routing in the stack, the listener and the package carrier are the stacks' own.
  auto greet_a = std::make_shared<testing::GreetingBuilders>(), greet_b = std::make_shared<testing::GreetingBuilders>();
  StackOpenParams pb = StackOpenParams::create("test");
  pb.builders = greet_b;
  pb.stream_builders = std::make_shared<testing::PackageHandshakes>();
  auto b = open_on(2, 30, std::move(pb));
  ASSERT_TRUE(b) << b.error().to_string();
  StackOpenParams pa = StackOpenParams::create("test");
  pa.builders = greet_a;
  auto handshakes = std::make_shared<testing::PackageHandshakes>();
  pa.stream_builders = handshakes;
  pa.known_device = std::vector<Device>{(*b)->local_device()};
  auto a = open_on(1, 29, std::move(pa));
  ASSERT_TRUE(a) << a.error().to_string();
  greet_a->attach(*a, (*a)->interfaces().at(0)->local());
  greet_b->attach(*b, (*b)->interfaces().at(0)->local());

  // The first datagram builds the UDP tunnel, which B's container answers.
  auto sender = (*a)->datagram_manager()->bind(0);
  ASSERT_TRUE(sender);
  DatagramOptions options;
  ASSERT_TRUE(sender->tunnel().send_to(Bytes{1}, options, (*b)->local_id(), 9).has_value());
  ASSERT_TRUE(eventually([&] {
    auto c = (*a)->tunnel_manager()->container_of((*b)->local_id());
    auto back = (*b)->tunnel_manager()->container_of((*a)->local_id());
    return c && (*c)->container()->state().is_active() && back && (*back)->container()->state().is_active();
  }));

  auto listener = (*b)->stream_manager()->listen(80);
  ASSERT_TRUE(listener.has_value()) << listener.error().to_string();
  std::promise<std::optional<PreAcceptedStream>> pre;
  listener->listener()->next([&pre](std::optional<PreAcceptedStream> s) { pre.set_value(std::move(s)); });
  std::promise<ZarvyResult<void>> confirmed;
  auto accepted = std::async(std::launch::async, [&] {
    auto s = pre.get_future().get();
    if (!s) return std::optional<PreAcceptedStream>();
    s->stream.stream()->confirm(Bytes{'o', 'k'}, [&confirmed](ZarvyResult<void> r) { confirmed.set_value(r); });
    return s;
  });
  auto mine = connect_stream(**a, **b, 80, Bytes{'h', 'i'});
  ASSERT_TRUE(mine.has_value()) << mine.error().to_string();
  auto theirs = accepted.get();
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->question, (Bytes{'h', 'i'}));
  ASSERT_TRUE(confirmed.get_future().get().has_value());
  EXPECT_EQ(handshakes->syn_sent(), 1u);

  auto answer = testing::read_exact(*mine, 2);
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  EXPECT_EQ(*answer, (Bytes{'o', 'k'}));
  Bytes big(64 * 1024);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
  ASSERT_TRUE(testing::write_all(*mine, big).has_value());
  auto got = testing::read_exact(theirs->stream, big.size());
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_TRUE(*got == big);
  ASSERT_TRUE(testing::write_all(theirs->stream, Bytes{'b', 'y', 'e'}).has_value());
  auto back = testing::read_exact(*mine, 3);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, (Bytes{'b', 'y', 'e'}));
  EXPECT_NE((*b)->statistic().find("StreamCount: 1"), std::string::npos) << (*b)->statistic();
}

// What a callee sees of a forwarded call: an interface of its own and a record of every SnCalled.
struct Callee : udp::OnUdpPackageBox {
  TestDevice t = secp_device(31);
  Device device;
  std::shared_ptr<udp::Interface> iface;
  std::shared_ptr<StackPackageEntry> entry;
  std::unique_ptr<Keystore> keystore;
  std::mutex mu;
  std::vector<protocol::SnCalled> called;

  ~Callee() override {
    if (iface) iface->stop();
  }

  ZarvyResult<void> on_udp_package_box(const udp::UdpPackageBox& box) override {
    std::lock_guard lock(mu);
    for (const auto& p : box.box.packages) {
      if (const auto* c = p.get_if<protocol::SnCalled>()) called.push_back(*c);
    }
    return {};
  }
  size_t count() {
    std::lock_guard lock(mu);
    return called.size();
  }
};

std::shared_ptr<Callee> open_callee(uint8_t last) {
  auto c = std::make_shared<Callee>();
  c->iface = *udp::Interface::bind(udp(last), std::nullopt, std::nullopt, UdpInterfaceConfig{});
  c->device = c->t.device;
  c->device.mut_connect_info()->endpoints = {udp(last, c->iface->bound_port())};
  EXPECT_TRUE(vesk_base::sign_and_set_named_object(*c->t.signer, c->device, vesk_base::SignatureSource::ref_index(0)));
  c->keystore = std::make_unique<Keystore>(c->t.key, c->device, c->t.signer, KeystoreConfig{});
  c->entry = std::make_shared<StackPackageEntry>(*c->keystore, c->t.id, PackageEntryHandlers{nullptr, nullptr, weak_boxes(c), nullptr},
                                                 [](std::function<void()> f) { f(); });
  c->iface->start(c->entry);
  return c;
}

class CallThroughDouble : public StackTest {
 protected:
  void open_all(StackConfig config = {}) {
    auto s1 = SnDouble::open(secp_device(41), {udp(3)});
    ASSERT_TRUE(s1);
    sn = *s1;
    auto s2 = SnDouble::open(secp_device(42), {udp(4)});
    ASSERT_TRUE(s2);
    sn2 = *s2;
    callee = open_callee(5);
    sn->add_device(callee->device);
    sn2->add_device(callee->device);
    TestDevice t = secp_device(43);
    StackOpenParams params = StackOpenParams::create("test");
    params.known_sn = std::vector<Device>{sn->device(), sn2->device()};
    params.config = config;
    auto opened = Stack::open(with_endpoints(t, {udp(2)}), t.key, std::move(params));
    ASSERT_TRUE(opened) << opened.error().to_string();
    stack = *opened;
  }

  std::shared_ptr<SnDouble> sn, sn2;
  std::shared_ptr<Callee> callee;
  std::shared_ptr<Stack> stack;
};

TEST_F(CallThroughDouble, AnswerCarriesTheCalleeAndTheCalleeGetsTheCallUnchanged) {
  open_all();
  std::vector<DeviceId> known = stack->sn_cache().known_list();
  EXPECT_EQ(known.size(), 2u);
  auto calls = stack->sn_client()->call()->call(std::nullopt, {sn->id()}, callee->t.id, payload);
  ASSERT_TRUE(calls) << calls.error().to_string();
  auto got = next_session(*calls);
  ASSERT_TRUE(got && *got) << (got ? "none" : got.error().to_string());
  auto result = (**got)->result();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->desc_device_id()->to_string(), callee->t.id.to_string());
  EXPECT_TRUE(stack->sn_cache().get_active(sn->id()));

  ASSERT_TRUE(eventually([&] { return callee->count() == 1; }));
  protocol::SnCalled c = callee->called.at(0);
  EXPECT_EQ(c.call_seq, (*calls)->seq());
  EXPECT_EQ(c.to_peer_id, callee->t.id);
  EXPECT_EQ(c.sn_peer_id, sn->id());
  EXPECT_EQ(c.peer_info.desc_device_id()->to_string(), stack->local_id().to_string());
  EXPECT_EQ(c.call_send_time, 0u);
  EXPECT_EQ(c.payload, (Bytes{0xAB, 0xCD, 0xEF}));

  // The pair recorded is reused: one datagram to the one endpoint that answered.
  size_t before = sn->count(protocol::PackageCmdCode::SnCall);
  auto again = stack->sn_client()->call()->call(std::nullopt, {sn->id()}, callee->t.id, payload);
  ASSERT_TRUE(again);
  auto second = next_session(*again);
  ASSERT_TRUE(second && *second && (**second)->result() && *(**second)->result());
  EXPECT_EQ(sn->count(protocol::PackageCmdCode::SnCall), before + 1);
  EXPECT_EQ(sink->count("call with cached active endpoints"), 1u);
}

TEST_F(CallThroughDouble, ResendsCarryTheCallPastDropsAndSessionsFinishInOrder) {
  open_all();
  sn->set_drop_calls(4);
  sn2->set_delay(300ms);
  auto calls = stack->sn_client()->call()->call(std::nullopt, {sn2->id(), sn->id()}, callee->t.id, payload);
  ASSERT_TRUE(calls);
  auto first = next_session(*calls);
  ASSERT_TRUE(first && *first);
  auto second = next_session(*calls);
  ASSERT_TRUE(second && *second);
  // sn2 answers 300 ms after the first send; sn only to the fifth send, past 2 s.
  EXPECT_EQ((**first)->sn(), sn2->id());
  EXPECT_EQ((**second)->sn(), sn->id());
  EXPECT_GE(sn->count(protocol::PackageCmdCode::SnCall), 5u);
  auto none = next_session(*calls);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(StackTest, TcpCallThroughTheStacksListenerAnswersAndItsWildcardPairIsNotReused) {
  TestDevice sn_t = secp_device(44);
  auto opened_sn = SnDouble::open(sn_t, {udp(6)});
  ASSERT_TRUE(opened_sn);
  auto sn = *opened_sn;
  auto tcp_ep = sn->listen_tcp(tcp(6));
  ASSERT_TRUE(tcp_ep) << tcp_ep.error().to_string();
  // The super node as the client knows it: reachable over TCP only, so only a TCP call answers.
  Device sn_device = sn->device();
  sn_device.mut_connect_info()->endpoints = {*tcp_ep};
  sn_device.body->update_time += 1;
  ASSERT_TRUE(vesk_base::sign_and_set_named_object(*sn_t.signer, sn_device, vesk_base::SignatureSource::ref_index(0)));
  TestDevice callee = secp_device(45);
  sn->add_device(callee.device);

  TestDevice t = secp_device(46);
  StackOpenParams params = StackOpenParams::create("test");
  params.known_sn = std::vector<Device>{sn_device};
  auto opened = Stack::open(with_endpoints(t, {udp(7), tcp(7)}), t.key, std::move(params));
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto stack = *opened;

  for (int round = 0; round < 2; ++round) {
    auto calls = stack->sn_client()->call()->call(std::nullopt, {sn->id()}, callee.id, payload);
    ASSERT_TRUE(calls) << calls.error().to_string();
    auto got = next_session(*calls);
    ASSERT_TRUE(got && *got) << round << ": " << (got ? "none" : got.error().to_string());
    auto result = (**got)->result();
    ASSERT_TRUE(result && *result) << round;
    EXPECT_EQ((*result)->desc_device_id()->to_string(), callee.id.to_string()) << round;
    auto active = stack->sn_cache().get_active(sn->id());
    ASSERT_TRUE(active) << round;
    EXPECT_EQ(active->local, Endpoint::default_tcp(*tcp_ep)) << "a TCP call reports the wildcard local endpoint";
  }
  EXPECT_EQ(sink->count("remove cached active"), 1u) << "the wildcard pair matches no listener: dropped, not reused";
  EXPECT_EQ(sink->count("call with cached active endpoints"), 1u);
  for (const auto& l : sn->log()) EXPECT_EQ(l.from, Endpoint()) << "every call came over TCP";
}

TEST_F(CallThroughDouble, RefusedCallEndsWithTheSuperNodesCode) {
  open_all();
  sn->set_refuse(ZarvyErrorCode::NotFound);
  auto calls = stack->sn_client()->call()->call(std::nullopt, {sn->id()}, callee->t.id, payload);
  ASSERT_TRUE(calls);
  auto got = next_session(*calls);
  ASSERT_TRUE(got && *got);
  auto result = (**got)->result();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().code(), ZarvyErrorCode::NotFound);
  EXPECT_EQ(result->error().msg(), "sn response error");
  EXPECT_EQ(callee->count(), 0u);
}

TEST_F(CallThroughDouble, PingClientGoesOnlineAndRepublishesItsDeviceResigned) {
  open_all();
  Device before = stack->local_device();
  PingClientTimes times;
  times.ping_interval = std::chrono::seconds(1);
  auto client = PingClient::create(stack, std::make_shared<TempSeqGenerator>(vesk_base::real_clock()), times, before, sn->device());
  stack->sn_client()->ping()->set_client(client);
  auto p = std::make_shared<std::promise<ZarvyResult<SnStatus>>>();
  auto f = p->get_future();
  client->wait_online([p](ZarvyResult<SnStatus> s) { p->set_value(std::move(s)); });
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  auto status = f.get();
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(*status, SnStatus::Online);
  EXPECT_EQ(stack->sn_client()->ping()->status(), SnStatus::Online);

  // The double saw the interface's own address: that is the outer endpoint learnt.
  Endpoint seen = udp(2, stack->interfaces().at(0)->bound_port());
  ASSERT_TRUE(eventually([&] { return stack->interfaces().at(0)->outer() == seen; }));
  ASSERT_TRUE(eventually([&] { return client->local_device().body->update_time > before.body->update_time; }));
  Device after = client->local_device();
  EXPECT_TRUE(device_body_signed(after));
  EXPECT_EQ(after.connect_info()->sn_list, std::vector<DeviceId>{sn->id()});
  EXPECT_EQ(after.connect_info()->endpoints, std::vector<Endpoint>{seen});
  // The re-signed device goes to the super node at once, and calls carry it from now on.
  EXPECT_TRUE(eventually([&] { return sn->count(protocol::PackageCmdCode::SnPing) >= 2; }));
  EXPECT_EQ(stack->call_peer_info().body->update_time, after.body->update_time);
}

}  // namespace
}  // namespace vesk_wuq
