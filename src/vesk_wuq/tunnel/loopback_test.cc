// Two stacks of ours on 127.0.0.1 and 127.0.0.2 over real sockets: a builder greets with
// SynUdpTunnel, both containers go Active, the packages queued meanwhile arrive in order, later
// sends (sealed and plaintext) follow, and an unused container is recycled; a direct TCP tunnel
// goes Active on both sides and carries datagrams both ways; a flood of strangers' first boxes
// keeps no known peer waiting.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include "vesk_base/base/log.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_wuq/interface/socket_addr.h"
#include "vesk_wuq/testing/loopback_stack.h"
#include "vesk_wuq/testing/stack_open.h"
#include "vesk_wuq/testing/threads.h"
#include "vesk_wuq/tunnel/tcp.h"

namespace vesk_wuq {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using vesk_base::IpAddr;
using vesk_base::testing::eventually;
using vesk_wuq::testing::LoopbackStack;
using vesk_wuq::testing::TestDevice;

using testing::datagram;

TEST(LoopbackStacksTest, BuilderGreetsContainersGoActiveAndQueuedPackagesArriveInOrder) {
  auto a = LoopbackStack::open(1, IpAddr::v4({127, 0, 0, 1}));
  auto b = LoopbackStack::open(2, IpAddr::v4({127, 0, 0, 2}));
  ASSERT_TRUE(a && b);
  TunnelGuard g = a->manager->create_container(b->answer_device().desc);
  auto c = g->container();
  for (uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(c->build_send(datagram(i), b->params(), false).has_value());
  ASSERT_TRUE(eventually([&] { return c->state().is_active(); }));
  ASSERT_TRUE(eventually([&] { return b->datagrams().size() == 3; }));
  auto got = b->datagrams();
  for (uint8_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].data, Bytes{uint8_t(i + 1)});
    EXPECT_EQ(got[i].from, a->local_id());
    EXPECT_FALSE(got[i].plaintext);
  }
  // The answering side: a container for a, Active, and a's signed device learnt.
  auto theirs = b->manager->container_of(a->local_id());
  ASSERT_TRUE(theirs.has_value());
  EXPECT_TRUE(eventually([&] { return (*theirs)->container()->state().is_active(); }));
  EXPECT_TRUE(b->device_cache().get_inner(a->local_id()).has_value());

  // Active now: sealed and plaintext datagrams go out at once.
  ASSERT_TRUE(c->build_send(datagram(4), b->params(), false).has_value());
  ASSERT_TRUE(c->build_send(datagram(5), b->params(), true).has_value());
  ASSERT_TRUE(eventually([&] { return b->datagrams().size() == 5; }));
  got = b->datagrams();
  EXPECT_EQ(got[3].data, Bytes{4});
  EXPECT_EQ(got[4].data, Bytes{5});
  EXPECT_TRUE(got[4].plaintext) << "raw data, told by its key's mix hash";
  // And back, over the tunnel b's container already has.
  TunnelGuard back = b->manager->create_container(a->answer_device().desc);
  ASSERT_TRUE(back->container()->send_package(datagram(9), false).has_value());
  ASSERT_TRUE(eventually([&] { return a->datagrams().size() == 1; }));
}

TEST(LoopbackStacksTest, UnusedContainerIsRecycled) {
  StackConfig config;
  config.tunnel.container.retain_timeout = std::chrono::milliseconds(500);
  auto a = LoopbackStack::open(1, IpAddr::v4({127, 0, 0, 1}), config);
  auto b = LoopbackStack::open(2, IpAddr::v4({127, 0, 0, 2}), config);
  ASSERT_TRUE(a && b);
  std::weak_ptr<TunnelContainer> weak;
  {
    TunnelGuard g = a->manager->create_container(b->answer_device().desc);
    weak = g->container();
    ASSERT_TRUE(g->container()->build_send(datagram(1), b->params(), false).has_value());
    ASSERT_TRUE(eventually([&] { return b->datagrams().size() == 1; }));
    EXPECT_EQ(a->manager->on_statistic(), "TunnelCount: 1");
  }
  ASSERT_TRUE(eventually([&] { return !a->manager->container_of(b->local_id()).has_value(); }));
  EXPECT_EQ(a->manager->on_statistic(), "TunnelCount: 0");
  auto locked = weak.lock();
  if (locked) {
    EXPECT_TRUE(locked->state().is_dead()) << "a removed container is reset";
  }
}

TEST(LoopbackStacksTest, DirectTcpTunnelGoesActiveOnBothSides) {
  auto a = LoopbackStack::open(1, IpAddr::v4({127, 0, 0, 1}));
  auto b = LoopbackStack::open(2, IpAddr::v4({127, 0, 0, 2}));
  ASSERT_TRUE(a && b);
  TunnelGuard g = a->manager->create_container(b->answer_device().desc);
  auto c = g->container();
  auto created = c->create_tunnel(EndpointPair(a->tcp_endpoint(), b->tcp_endpoint()), ProxyType::none());
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  auto t = created->first.as<tcp::Tunnel>();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->connect().has_value());
  ASSERT_TRUE(eventually([&] { return c->state().is_active(); }));
  EXPECT_EQ(t->state(), TunnelState::active(b->answer_device().body->update_time));
  ASSERT_TRUE(c->default_tunnel().has_value());
  EXPECT_TRUE((*c->default_tunnel()).ptr_eq(created->first));
  EXPECT_TRUE(a->device_cache().get_inner(b->local_id()).has_value()) << "the answer's signed device is learnt";

  // The accepting side made a container for a, whose tunnel of the accepted connection is Active.
  std::optional<TunnelGuard> theirs;
  ASSERT_TRUE(eventually([&] {
    theirs = b->manager->container_of(a->local_id());
    return theirs && (*theirs)->container()->state().is_active();
  }));
  auto back = (*theirs)->container()->default_tunnel();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)->remote().addr().port(), 0) << "an accepted connection's tunnel has no remote port";
  EXPECT_TRUE(b->device_cache().get_inner(a->local_id()).has_value());

  ASSERT_TRUE(c->send_package(datagram(1), false).has_value());
  ASSERT_TRUE(c->send_package(datagram(2), true).has_value());
  ASSERT_TRUE(eventually([&] { return b->datagrams().size() == 2; }));
  EXPECT_EQ(b->datagrams()[0].data, Bytes{1});
  EXPECT_TRUE(b->datagrams()[1].plaintext) << "raw data on a TCP connection";
  ASSERT_TRUE((*theirs)->container()->send_package(datagram(9), false).has_value());
  ASSERT_TRUE(eventually([&] { return a->datagrams().size() == 1; }));
  EXPECT_EQ(a->datagrams()[0].from, b->local_id());
}

// Set-ups are tasks on the runtime's workers: a run of them leaves the process with the threads
// it had after the first.
TEST(LoopbackStacksTest, TcpSetUpsInARowStartNoThreads) {
  auto b = LoopbackStack::open(2, IpAddr::v4({127, 0, 0, 2}));
  ASSERT_TRUE(b);
  std::optional<size_t> before;
  // A fresh caller each time, as a device meeting many: its opens and confirms and b's first
  // boxes and answers all go to the same workers.
  for (uint8_t n = 40; n < 64; ++n) {
    auto a = LoopbackStack::open(n, IpAddr::v4({127, 0, 0, 1}));
    ASSERT_TRUE(a);
    TunnelGuard g = a->manager->create_container(b->answer_device().desc);
    auto c = g->container();
    auto created = c->create_tunnel(EndpointPair(a->tcp_endpoint(), b->tcp_endpoint()), ProxyType::none());
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    auto t = created->first.as<tcp::Tunnel>();
    ASSERT_TRUE(t && t->connect().has_value());
    ASSERT_TRUE(eventually([&] { return c->state().is_active(); })) << "set-up " << int(n);
    if (!before) before = testing::thread_count();
  }
  EXPECT_LE(testing::thread_count(), *before) << testing::describe(testing::thread_names());
}

TEST(LoopbackStacksTest, ConnectionToADeadAcceptedTunnelGetsANewOne) {
  auto a = LoopbackStack::open(1, IpAddr::v4({127, 0, 0, 1}));
  auto b = LoopbackStack::open(2, IpAddr::v4({127, 0, 0, 2}));
  ASSERT_TRUE(a && b);
  TunnelGuard g = a->manager->create_container(b->answer_device().desc);
  auto connect_from = [&](uint16_t port) {
    Endpoint local(vesk_base::Protocol::Tcp, IpAddr::v4({127, 0, 0, 1}), port);
    auto created = g->container()->create_tunnel(EndpointPair(local, b->tcp_endpoint()), ProxyType::none());
    EXPECT_TRUE(created.has_value());
    DynamicTunnel t = created->first;
    EXPECT_TRUE(t.as<tcp::Tunnel>()->connect().has_value());
    EXPECT_TRUE(eventually([&] { return !t->state().is_connecting(); }));
    return t;
  };
  ASSERT_TRUE(connect_from(1)->state().is_active());
  // b's tunnel of the accepted connections dies without a report, so its container still holds it.
  std::optional<TunnelGuard> theirs;
  ASSERT_TRUE(eventually([&] { return (theirs = b->manager->container_of(a->local_id())).has_value(); }));
  EndpointPair accepted_pair(b->tcp_endpoint(), Endpoint::default_tcp(b->tcp_endpoint()));
  auto dead = (*theirs)->container()->tunnel_of(accepted_pair);
  ASSERT_TRUE(dead.has_value());
  (*dead)->reset();
  ASSERT_TRUE((*dead)->state().is_dead());
  // a sees its connection end and its container die with its only tunnel; then it connects anew.
  ASSERT_TRUE(eventually([&] { return g->container()->state().is_dead(); }));
  EXPECT_TRUE(connect_from(2)->state().is_active()) << "the next connection is answered by a new tunnel";
  auto fresh = (*theirs)->container()->tunnel_of(accepted_pair);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(fresh->ptr_eq(*dead));
}

// A first box (Exchange, SynTunnel) from a device never seen before, sealed for `to`.
Bytes stranger_first_box(uint32_t tag, const vesk_base::PrivateKey& key, const Device& to) {
  TestDevice from = testing::tagged_device(key, 1000 + tag);
  // Sealed as a key store seals a new key, without one: the sender's own memory and lines stay
  // out of what the test measures.
  auto sealed = to.desc.public_key.gen_aeskey_and_encrypt();
  EXPECT_TRUE(sealed.has_value());
  const MixAesKey k{sealed->first, AesKey::random()};
  const DeviceId to_id = *to.desc_device_id();
  protocol::SynTunnel syn{0, 0, to_id, TempSeq(tag + 1), from.device, 1};
  protocol::Exchange ex = protocol::Exchange::from(syn, sealed->second, k.mix_key);
  EXPECT_TRUE(ex.sign(*from.signer).has_value());
  protocol::PackageBox box(to_id, k);
  box.push(ex).push(syn);
  Bytes buf(udp::kUdpBufferSize);
  protocol::PackageBoxEncodeContext ctx;
  ctx.minute = protocol::unix_minute(vesk_base::real_clock());
  auto rest = protocol::encode_udp_box(box, buf, ctx);
  EXPECT_TRUE(rest.has_value());
  buf.resize(buf.size() - rest->size());
  return buf;
}

// Resident memory of the process, from /proc.
size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// A peer `a` that `b` knows: an Active tunnel both ways, and a ping over it, one datagram there
// and one back.
struct KnownPeer {
  KnownPeer(std::shared_ptr<LoopbackStack> a_, std::shared_ptr<LoopbackStack> b_) : a(std::move(a_)), b(std::move(b_)) {}
  std::shared_ptr<LoopbackStack> a, b;
  std::optional<TunnelGuard> ours, theirs;
  size_t pings = 0;

  bool connect() {
    ours = a->manager->create_container(b->answer_device().desc);
    if (!(*ours)->container()->build_send(datagram(0), b->params(), false).has_value()) return false;
    return eventually([&] { return b->datagrams().size() == 1; }) &&
           eventually([&] { return (theirs = b->manager->container_of(a->local_id())).has_value(); }) &&
           eventually([&] { return (*theirs)->container()->state().is_active(); });
  }
  // How long the ping took; a failed one fails the test and takes the bound it waited.
  std::chrono::steady_clock::duration ping() {
    ++pings;
    const auto start = std::chrono::steady_clock::now();
    const uint8_t tag = static_cast<uint8_t>(pings);
    EXPECT_TRUE((*ours)->container()->send_package(datagram(tag), false).has_value());
    EXPECT_TRUE(eventually([&] { return b->datagrams().size() == 1 + pings; }));
    EXPECT_TRUE((*theirs)->container()->send_package(datagram(tag), false).has_value());
    EXPECT_TRUE(eventually([&] { return a->datagrams().size() == pings; }));
    return std::chrono::steady_clock::now() - start;
  }
};

// `count` strangers' first boxes (tags from `first` on) to `b`, sent from `senders` addresses of
// their own (127.0.0.3 on, so that together they can take the whole budget), at most
// `per_second` boxes a second (a slower machine sends them more slowly, never faster).
// `meanwhile(sent)` runs on the calling thread, again and again, until all are sent.
void flood_strangers(const LoopbackStack& b, const vesk_base::PrivateKey& key, uint32_t first, uint32_t count,
                     uint32_t per_second, uint32_t senders, const std::function<void(uint32_t)>& meanwhile) {
  std::atomic<uint32_t> sent{0};
  std::vector<std::thread> threads;
  const Endpoint to = b.endpoint();
  const auto began = std::chrono::steady_clock::now();
  for (uint32_t t = 0; t < senders; ++t) {
    threads.emplace_back([&, t] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_storage ss;
      const IpAddr from = IpAddr::v4({127, 0, 0, static_cast<uint8_t>(3 + t)});
      socklen_t len = interface_internal::to_sockaddr(vesk_base::SocketAddr(from, 0), ss);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
      len = interface_internal::to_sockaddr(to.addr(), ss);
      for (uint32_t i = t; i < count; i += senders) {
        std::this_thread::sleep_until(began + std::chrono::microseconds(uint64_t{i} * 1000000 / per_second));
        Bytes box = stranger_first_box(first + i, key, b.answer_device());
        (void)::sendto(fd, box.data(), box.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
        sent.fetch_add(1);
      }
      ::close(fd);
    });
  }
  while (sent.load() < count) meanwhile(sent.load());
  for (auto& s : threads) s.join();
}

// The stack flooded with first boxes from fresh identities, from four addresses, while a known
// peer pings it over an Active tunnel: every ping is answered within a second, the flood's lines
// come a few a second, the strangers' containers, once expired, are destroyed, and what they
// held is given back.
TEST(LoopbackStacksTest, AKnownPeerIsAnsweredDuringAFloodOfFreshIdentitiesAndTheirContainersGo) {
  vesk_base::log::ScopedCapture capture(vesk_base::log::Level::Info);
  StackConfig config;
  config.tunnel.container.retain_timeout = seconds(2);
  auto b = LoopbackStack::open(2, IpAddr::v4({127, 0, 0, 2}), config);
  auto a = LoopbackStack::open(1, IpAddr::v4({127, 0, 0, 1}));
  ASSERT_TRUE(a && b);
  KnownPeer peer(a, b);
  ASSERT_TRUE(peer.connect());
  size_t& pings = peer.pings;
  auto ping = [&] { return peer.ping(); };
  ping();

  const vesk_base::PrivateKey stranger_key = vesk_base::PrivateKey::generate_secp256k1();
  // `count` strangers from tag `first` on, from four addresses, at most `per_second` boxes a
  // second (a slower machine sends them more slowly, never faster); pings all through. The first
  // strangers' containers are watched, to see them destroyed once expired, not only unlisted.
  std::map<uint32_t, std::weak_ptr<TunnelContainer>> watched;
  auto flood = [&](uint32_t first, uint32_t count, uint32_t per_second) {
    flood_strangers(*b, stranger_key, first, count, per_second, 4, [&](uint32_t sent) {
      for (uint32_t tag = first; tag < first + 32; ++tag) {
        if (watched.count(tag)) continue;
        if (auto c = b->manager->container_of(testing::tagged_device(stranger_key, 1000 + tag).id)) {
          watched.emplace(tag, (*c)->container());
        }
      }
      EXPECT_LT(ping(), seconds(1)) << "ping " << pings << " after " << sent << " strangers";
      std::this_thread::sleep_for(milliseconds(50));
    });
    // The strangers' containers go once unused for the retain time; the peer's, held, stays.
    EXPECT_TRUE(eventually([&] { return b->manager->on_statistic() == "TunnelCount: 1"; }));
  };

  // A first flood, so that "before" is a stack that has met one: the allocator keeps each
  // thread's arena at its high-water mark below its trim threshold, a cost per thread, paid
  // once, that no later flood raises; what a flood leaves beyond it is what it keeps.
  constexpr uint32_t kStrangers = 30000;
  flood(0, kStrangers, 10000);
  const size_t keys_before = b->keystore().use_len();
  const size_t before = resident_bytes();

  flood(100000, kStrangers, 10000);
  EXPECT_GT(pings, 5u);
  EXPECT_LT(ping(), seconds(1));
  EXPECT_FALSE(watched.empty());
  for (const auto& [tag, container] : watched) EXPECT_TRUE(container.expired()) << "stranger " << tag;

  // What stays is what the Parts keep of an admitted stranger past its container (its key and
  // its device, for their active time); the budget bounds how many are admitted a second.
  const size_t after = resident_bytes();
  std::cout << "resident memory " << before / 1024 << " KiB before the flood, " << after / 1024
            << " KiB after its containers went; keys held " << keys_before << " then " << b->keystore().use_len()
            << "\n";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' own memory (freed blocks held back, shadow of what the flood touched) grows
  // with the flood: the figure would measure them, not what the stack keeps.
  std::cout << "resident memory not compared: the sanitizer holds memory of its own beside the stack's\n";
#else
  EXPECT_LT(after, before + before / 5) << "before " << before << " bytes, after " << after << "; keys "
                                        << keys_before << " then " << b->keystore().use_len();
#endif
  // A few lines a second, not one or more per stranger.
  const auto lines = capture.sink().records();
  std::map<std::string, std::pair<size_t, std::string>> by_line;  // what was written too often
  for (const auto& l : lines) {
    // Past the object a line is about, so lines about different strangers count as one.
    const size_t about = l.message.find("} ");
    const size_t from = about == std::string::npos || about > 120 ? 0 : about + 2;
    auto& [n, example] = by_line[l.target + ": " + l.message.substr(from, 30)];
    if (n++ == 0) example = l.message;
  }
  std::string counts;
  for (const auto& [line, seen] : by_line) counts += std::to_string(seen.first) + " like " + seen.second + "\n";
  EXPECT_LT(lines.size(), 2 * kStrangers / 50) << counts;
}

// A flood longer than the key store takes to fill, from eight addresses: the known peer's key
// is never evicted for strangers' and its ping is answered within a second all through; the
// store stays within its capacity; once the strangers' active time is over, what they left
// (keys, devices, containers) is gone without anybody asking for it, and so is their memory.
// The store's settings are scaled down (capacity, active time) so that a run of seconds shows
// what a flood of minutes does with the defaults.
TEST(LoopbackStacksTest, ALongFloodOfFreshIdentitiesNeverCutsAKnownPeerOffAndLeavesNothingBehind) {
  StackConfig config;
  config.tunnel.container.retain_timeout = seconds(2);
  config.keystore.capacity = 1000;  // evicts at 1,250: filled within seconds at the budget's rate
  config.keystore.active_time = seconds(10);
  config.device_cache.expire = seconds(10);
  auto b = LoopbackStack::open(2, IpAddr::v4({127, 0, 0, 2}), config);
  auto a = LoopbackStack::open(1, IpAddr::v4({127, 0, 0, 1}));
  ASSERT_TRUE(a && b);
  KnownPeer peer(a, b);
  ASSERT_TRUE(peer.connect());
  EXPECT_LT(peer.ping(), seconds(1));

  const vesk_base::PrivateKey stranger_key = vesk_base::PrivateKey::generate_secp256k1();
  size_t most_keys = 0;
  auto flood = [&](uint32_t first, uint32_t seconds_long) {
    flood_strangers(*b, stranger_key, first, 400 * seconds_long, 400, 8, [&](uint32_t sent) {
      EXPECT_LT(peer.ping(), seconds(1)) << "ping " << peer.pings << " after " << sent << " strangers";
      most_keys = std::max(most_keys, b->keystore().use_len());
      std::this_thread::sleep_for(milliseconds(50));
    });
  };
  // Pings go on while the strangers' time runs out: nothing else asks the stack anything.
  auto settle = [&] {
    return eventually(
        [&] {
          EXPECT_LT(peer.ping(), seconds(1));
          return b->keystore().use_len() <= 1 && b->device_cache().dynamic_len() <= 1 &&
                 b->manager->on_statistic() == "TunnelCount: 1";
        },
        std::chrono::seconds(120));
  };
  // A first flood, so that "before" is a stack that has met one (the allocator keeps each
  // thread's arena at its high-water mark, paid once).
  flood(0, 8);
  ASSERT_TRUE(settle()) << b->keystore().use_len() << " keys, " << b->device_cache().dynamic_len() << " devices, "
                        << b->manager->on_statistic();
  const size_t before = resident_bytes();
  most_keys = 0;
  flood(100000, 20);
  EXPECT_GT(most_keys, 1000u) << "the store filled and evicted";
  EXPECT_LE(most_keys, 1250u);
  ASSERT_TRUE(settle()) << b->keystore().use_len() << " keys, " << b->device_cache().dynamic_len() << " devices, "
                        << b->manager->on_statistic();
  EXPECT_LT(peer.ping(), seconds(1));
  const size_t after = resident_bytes();
  std::cout << "resident memory " << before / 1024 << " KiB before the flood, " << after / 1024
            << " KiB once its time was over; most keys held " << most_keys << "\n";
#if defined(__SANITIZE_ADDRESS__)
  std::cout << "resident memory not compared: the address sanitizer holds freed memory back\n";
#else
  EXPECT_LT(after, before + before / 4) << "before " << before << " bytes, after " << after;
#endif
}

}  // namespace
}  // namespace vesk_wuq
