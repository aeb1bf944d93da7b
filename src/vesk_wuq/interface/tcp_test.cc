// The TCP listener over real loopback connections: a first box that opens and checks is handed
// on with the connection; a silent client, raw data first, a frame longer than the buffer, a box
// no key opens and a badly signed Exchange each get the connection closed and nothing handed on;
// a crowd of silent clients from one address keeps no peer out.
#include "vesk_wuq/interface/tcp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "vesk_base/base/log.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_base/testing/manual_clock.h"
#include "vesk_runtime/alarm.h"
#include "vesk_wuq/interface/socket_addr.h"
#include "vesk_wuq/interface/tcp/package_box.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq::interface::tcp {
namespace {

using std::chrono::milliseconds;
using vesk_base::IpAddr;
using vesk_base::Protocol;
using vesk_base::testing::eventually;
using vesk_wuq::testing::secp_device;
using vesk_wuq::testing::TestDevice;

struct Receiver : TcpReceiver {
  TestDevice dev = secp_device(2);
  Keystore store{dev.key, dev.device, dev.signer, KeystoreConfig{}};
  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<AcceptInterface>, protocol::PackageBox>> got;
  const Keystore& keystore() const override { return store; }
  const DeviceId& local_id() const override { return dev.id; }
  ZarvyResult<void> on_tcp_interface(std::shared_ptr<AcceptInterface> i, protocol::PackageBox b) override {
    std::lock_guard l(mu);
    got.emplace_back(std::move(i), std::move(b));
    return {};
  }
  size_t count() {
    std::lock_guard l(mu);
    return got.size();
  }
};

// A listener on 127.0.0.1 whose accept time-out runs on `alarms` (which outlive the fixture),
// else on alarms of a worker.
struct Fixture {
  std::shared_ptr<Receiver> receiver = std::make_shared<Receiver>();
  vesk_runtime::WorkerAlarmFactory worker_alarms;
  std::shared_ptr<Listener> listener;
  explicit Fixture(milliseconds accept_timeout = milliseconds(300), vesk_base::AlarmFactory* alarms = nullptr) {
    listener = *Listener::bind(Endpoint(Protocol::Tcp, IpAddr::v4({127, 0, 0, 1}), 0), std::nullopt, std::nullopt);
    listener->start(receiver, alarms ? *alarms : worker_alarms, accept_timeout);
  }
  ~Fixture() { listener->stop(); }
  int connect() const { return connect_from(IpAddr::v4({127, 0, 0, 1})); }
  // A connection from `from`, an address of the loopback network.
  int connect_from(const IpAddr& from) const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage local;
    socklen_t local_len = interface_internal::to_sockaddr(vesk_base::SocketAddr(from, 0), local);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), local_len), 0);
    sockaddr_storage ss;
    socklen_t len = interface_internal::to_sockaddr(
        vesk_base::SocketAddr(IpAddr::v4({127, 0, 0, 1}), listener->bound_port()), ss);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    return fd;
  }
};

// Whether the peer closed the connection within `limit` (reads give end of stream or a reset).
bool closed_by_peer(int fd, milliseconds limit = std::chrono::seconds(60)) {
  return eventually(
      [&] {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        char c;
        return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
      },
      limit);
}

Bytes first_box_frame(const TestDevice& from, const Receiver& to, bool good_signature) {
  Keystore store(from.key, from.device, from.signer, KeystoreConfig{});
  FoundKey k = *store.create_key(to.dev.device, true);
  protocol::SynTunnel syn{0, 0, to.dev.id, TempSeq(5), from.device, 1};
  protocol::Exchange ex = protocol::Exchange::from(syn, k.encrypted.bytes, k.key.mix_key);
  EXPECT_TRUE(ex.sign(good_signature ? *from.signer : *secp_device(9).signer).has_value());
  protocol::PackageBox box(to.dev.id, k.key);
  box.push(ex).push(syn);
  Bytes buf(4096);
  protocol::PackageBoxEncodeContext first;
  first.minute = protocol::unix_minute(store.clock());
  auto rest = encode_tcp_box(box, buf, TcpBoxEncodeContext::first_box(first));
  EXPECT_TRUE(rest.has_value());
  buf.resize(buf.size() - rest->size());
  return buf;
}

TEST(TcpListenerTest, FirstBoxThatChecksIsHandedOnWithItsConnection) {
  Fixture f;
  TestDevice a = secp_device(1);
  int fd = f.connect();
  Bytes frame = first_box_frame(a, *f.receiver, true);
  ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  ASSERT_TRUE(eventually([&] { return f.receiver->count() == 1; }));
  std::lock_guard l(f.receiver->mu);
  const auto& [iface, box] = f.receiver->got[0];
  EXPECT_EQ(iface->remote_device_id(), a.id);
  EXPECT_EQ(box.packages.size(), 2u);
  EXPECT_EQ(iface->local().addr().port(), f.listener->bound_port());
  EXPECT_TRUE(iface->local().is_tcp());
  EXPECT_EQ(iface->to_string().rfind("AcceptInterface{local:", 0), 0u);
  // The connection is the stack's now: still open.
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 50), 0);
  // Small frames leave at once, as from the connecting side.
  vesk_base::UniqueFd s = iface->take_socket();
  int nodelay = 0;
  socklen_t optlen = sizeof(nodelay);
  ASSERT_EQ(::getsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &optlen), 0);
  EXPECT_NE(nodelay, 0);
  ::close(fd);
}

TEST(TcpListenerTest, BadFirstFramesCloseTheConnection) {
  vesk_base::log::ScopedCapture capture(vesk_base::log::Level::Warn);
  TestDevice a = secp_device(1);
  Fixture f;
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"silent", {}},
      {"raw data first", {0x80, 0x01, 0x42}},
      {"longer than the buffer", {0x78, 0x01}},  // 30,721 bytes announced
      {"empty box", {0x00, 0x00}},
      {"a box no key opens", {0x00, 0x20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                               22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32}},
      {"Exchange signed by another key", first_box_frame(a, *f.receiver, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = f.connect();
    if (!c.bytes.empty()) {
      ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), ssize_t(c.bytes.size()));
    }
    EXPECT_TRUE(closed_by_peer(fd));
    ::close(fd);
  }
  EXPECT_EQ(f.receiver->count(), 0u);
  auto warns = capture.sink().messages(vesk_base::log::Level::Warn, "vesk_wuq::interface::tcp");
  EXPECT_NE(std::find(warns.begin(), warns.end(), "tcp exchg verify failed."), warns.end());
  EXPECT_TRUE(eventually([&] { return f.listener->unconfirmed() == 0; }));
}

// The accept time-out is the listener's clock's: a client that has not sent its whole first
// frame keeps its connection while that clock stands still, however long, and loses it once the
// clock passes the time-out.
TEST(TcpListenerTest, TheAcceptTimeOutRunsOnTheListenersClock) {
  vesk_base::log::ScopedCapture capture(vesk_base::log::Level::Warn);
  vesk_base::testing::ManualClock clock;
  const milliseconds accept_timeout(5000);
  Fixture f(accept_timeout, &clock);
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"silent", {}},
      {"part of a frame", {0x00, 0x20, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = f.connect();
    if (!c.bytes.empty()) {
      ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), ssize_t(c.bytes.size()));
    }
    ASSERT_TRUE(eventually([&] { return clock.armed_count() == 1; })) << "the reader's time-out is armed";
    clock.advance(accept_timeout - milliseconds(1));
    // Only a check that nothing fires early: the wall's time plays no part.
    EXPECT_FALSE(closed_by_peer(fd, milliseconds(1500)));
    EXPECT_EQ(f.listener->waiting(), 1u);
    clock.advance(milliseconds(1));
    EXPECT_TRUE(closed_by_peer(fd));
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return f.listener->unconfirmed() == 0; }));
  }
  EXPECT_EQ(f.receiver->count(), 0u);
  auto warns = capture.sink().messages(vesk_base::log::Level::Warn, "vesk_wuq::interface::tcp");
  EXPECT_TRUE(std::any_of(warns.begin(), warns.end(), [](const std::string& w) {
    return w.find("first package read failed") != std::string::npos &&
           w.find("first box not read in time") != std::string::npos;
  }));
}

// Silent clients from one address, each closed connection opened again at once: the address
// keeps at most its share waiting, its oldest silent one going first, and a peer's first box,
// from another address or from the crowd's own, is handed on long before the accept time-out
// every time.
TEST(TcpListenerTest, ASilentCrowdFromOneAddressDoesNotKeepAPeerOut) {
  TestDevice a = secp_device(1);
  const IpAddr crowd_ip = IpAddr::v4({127, 0, 0, 2});
  const milliseconds accept_timeout(30000);
  struct Case {
    size_t crowd;
    IpAddr peer_ip;
  } cases[] = {{70, IpAddr::v4({127, 0, 0, 1})}, {5000, IpAddr::v4({127, 0, 0, 1})}, {70, crowd_ip}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.crowd) + " from " + crowd_ip.to_string() + ", peer " + c.peer_ip.to_string());
    Fixture f(accept_timeout);
    // A peer sends its first box the moment it is connected. The crowd opens nothing between
    // the two, so a test thread the machine leaves unscheduled there is not taken for a silent
    // client; what the crowd opens before and after still competes.
    std::mutex opening;
    struct Crowd {
      std::atomic<bool> stop{false};
      std::atomic<size_t> opened{0};
      std::thread thread;
      ~Crowd() {
        stop.store(true);
        if (thread.joinable()) thread.join();
      }
    } crowd;
    crowd.thread = std::thread([&] {
      std::vector<int> fds;
      while (!crowd.stop.load()) {
        // Opens up to the crowd's size, then reopens what the listener closed.
        while (fds.size() < c.crowd && !crowd.stop.load()) {
          std::lock_guard l(opening);
          fds.push_back(f.connect_from(crowd_ip));
          crowd.opened.fetch_add(1);
        }
        std::vector<pollfd> ps;
        for (int fd : fds) ps.push_back(pollfd{fd, POLLIN, 0});
        (void)::poll(ps.data(), ps.size(), 20);
        std::erase_if(fds, [&](int fd) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 0) <= 0) return false;
          ::close(fd);
          return true;
        });
      }
      for (int fd : fds) ::close(fd);
    });
    ASSERT_TRUE(eventually([&] { return crowd.opened.load() >= c.crowd; }, std::chrono::seconds(60)));
    EXPECT_LE(f.listener->waiting(), Listener::kSourceShare);
    for (size_t i = 0; i < 10; ++i) {
      SCOPED_TRACE("try " + std::to_string(i));
      const size_t before = f.receiver->count();
      Bytes frame = first_box_frame(a, *f.receiver, true);
      int fd;
      {
        std::lock_guard l(opening);
        fd = f.connect_from(c.peer_ip);
        ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
      }
      // Kept out, the box would wait for the accept time-out or be dropped with its connection.
      ASSERT_TRUE(eventually([&] { return f.receiver->count() > before; }, accept_timeout / 2));
      ::close(fd);
    }
    EXPECT_LE(f.listener->waiting(), Listener::kSourceShare + 1);
    crowd.stop.store(true);
    crowd.thread.join();
    EXPECT_TRUE(eventually([&] { return f.listener->unconfirmed() == 0; }));
  }
}

// At the cap the source holding most gives up its oldest: four sources holding a share each
// stay, a newcomer from a fifth takes one of the largest holder's.
TEST(TcpListenerTest, AtTheCapTheLargestHolderGivesWay) {
  Fixture f(milliseconds(30000));
  std::vector<std::vector<int>> held(4);
  for (uint8_t s = 0; s < 4; ++s) {
    for (size_t i = 0; i < Listener::kSourceShare; ++i) {
      held[s].push_back(f.connect_from(IpAddr::v4({127, 0, 1, uint8_t(s + 1)})));
    }
  }
  ASSERT_TRUE(eventually([&] { return f.listener->waiting() == Listener::kMaxUnconfirmed; }));
  int newcomer = f.connect_from(IpAddr::v4({127, 0, 1, 9}));
  // Every source holds a share of 16: the tie goes to the oldest connection of all, the first
  // source's first.
  EXPECT_TRUE(closed_by_peer(held[0][0]));
  ASSERT_TRUE(eventually([&] { return f.listener->waiting() == Listener::kMaxUnconfirmed; }));
  pollfd p{newcomer, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 50), 0) << "the newcomer waits for its first frame";
  for (auto& fds : held) {
    for (int fd : fds) ::close(fd);
  }
  ::close(newcomer);
  EXPECT_TRUE(eventually([&] { return f.listener->unconfirmed() == 0; }));
}

TEST(TcpListenerTest, BindRulesAndOuterEndpoint) {
  // V6ONLY leaves the IPv4 port free. Other programs of the machine may hold the IPv4 side of a
  // port: a few tries tell that from a dual-stack socket, which fails every one.
  ZarvyResult<std::shared_ptr<Listener>> v6 = ZarvyError(ZarvyErrorCode::Failed, "not tried");
  bool v4_free = false;
  for (int i = 0; i < 20 && !v4_free; ++i) {
    v6 = Listener::bind(Endpoint(Protocol::Tcp, *IpAddr::parse("2001:db8::1"), 0), std::nullopt, std::nullopt);
    ASSERT_TRUE(v6.has_value()) << v6.error().to_string();
    v4_free = Listener::bind(Endpoint(Protocol::Tcp, IpAddr::v4({0, 0, 0, 0}), (*v6)->bound_port()), std::nullopt,
                             std::nullopt)
                  .has_value();
  }
  EXPECT_TRUE(v4_free);
  uint16_t port = (*v6)->bound_port();
  auto again = Listener::bind(Endpoint(Protocol::Tcp, *IpAddr::parse("::1"), port), std::nullopt, std::nullopt);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().msg(), "bind port failed");
  Endpoint o1(Protocol::Tcp, IpAddr::v4({1, 2, 3, 4}), 5), o2(Protocol::Tcp, IpAddr::v4({1, 2, 3, 4}), 6);
  EXPECT_TRUE((*v6)->update_outer(o1));
  EXPECT_FALSE((*v6)->update_outer(o1));
  EXPECT_TRUE((*v6)->update_outer(o2));
  EXPECT_EQ((*v6)->outer(), o2);
}

}  // namespace
}  // namespace vesk_wuq::interface::tcp
