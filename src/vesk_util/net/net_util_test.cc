/*
 * Checks the interface filter, the address classes, the once-only host cell and the reuse option.
 * FakeIfaddrs builds a getifaddrs-style list by hand, so the filter and the classing run on fixed
 * input that does not depend on the machine. Another test uses the real interfaces, and so
 * compares results with each other instead of with fixed addresses.
 */
#include "vesk_util/net/net_util.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>

#include <gtest/gtest.h>

#include "vesk_base/base/log.h"
#include "vesk_base/testing/isolated.h"

namespace vesk_util {
namespace {

using vesk_base::log::Level;

// A hand-made getifaddrs list.
class FakeIfaddrs {
 public:
  // A mask or broadcast left out stays a null pointer, the case in which the filter has to fall
  // back to its defaults.
  void add_v4(const char* name, unsigned flags, const char* ip, const char* mask = nullptr, const char* bcast = nullptr) {
    ifaddrs& e = push(name, flags);
    e.ifa_addr = v4(ip);
    e.ifa_netmask = mask ? v4(mask) : nullptr;
    e.ifa_broadaddr = bcast ? v4(bcast) : nullptr;
  }
  void add_v6(const char* name, unsigned flags, const char* ip, uint32_t scope) {
    ifaddrs& e = push(name, flags);
    // No netmask is set for IPv6 entries, so the filter gives them the netmask ::.
    sockaddr_in6& s = v6s_.emplace_back();
    s.sin6_family = AF_INET6;
    inet_pton(AF_INET6, ip, &s.sin6_addr);
    s.sin6_scope_id = scope;
    e.ifa_addr = reinterpret_cast<sockaddr*>(&s);
  }
  // The interface is up and not loopback, so the missing address is the one reason to drop it.
  void add_no_addr(const char* name) { push(name, IFF_UP); }
  const ifaddrs* head() { return entries_.empty() ? nullptr : &entries_.front(); }

 private:
  ifaddrs& push(const char* name, unsigned flags) {
    // The new entry is value-initialized, so its ifa_next is null and it ends the list until
    // another push links to it.
    ifaddrs& e = entries_.emplace_back();
    e.ifa_name = const_cast<char*>(name);
    e.ifa_flags = flags;
    // With two entries, size() - 2 is 0, so the first one gets linked to the entry just added.
    if (entries_.size() > 1) entries_[entries_.size() - 2].ifa_next = &e;
    return e;
  }
  sockaddr* v4(const char* ip) {
    sockaddr_in& s = v4s_.emplace_back();
    s.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &s.sin_addr);
    return reinterpret_cast<sockaddr*>(&s);
  }
  // Deques, because growing them at the end does not move existing elements. The list holds raw
  // pointers into all three, which a growing vector would leave dangling.
  std::deque<ifaddrs> entries_;
  std::deque<sockaddr_in> v4s_;
  std::deque<sockaddr_in6> v6s_;
};

constexpr unsigned kUp = IFF_UP | IFF_BROADCAST;

TEST(NetUtilTest, FilterDropsLoopbackDownAndUnusableAddresses) {
  vesk_base::log::ScopedCapture cap;
  FakeIfaddrs f;
  f.add_v4("lo", IFF_UP | IFF_LOOPBACK, "127.0.0.1");
  f.add_v4("eth9", IFF_BROADCAST, "10.0.0.9");  // down
  f.add_v4("tun0", IFF_UP | IFF_POINTOPOINT, "10.8.0.1");
  f.add_no_addr("eth3");
  f.add_v4("eth0", kUp, "169.254.10.3");
  f.add_v4("eth0", kUp, "192.168.1.5", "255.255.255.0", "192.168.1.255");
  // A broadcast address is supplied without IFF_BROADCAST, so the filter must leave it out.
  f.add_v4("eth1", IFF_UP, "203.0.113.7", nullptr, "203.0.113.255");  // no broadcast flag
  f.add_v6("eth0", kUp, "::1", 0);
  f.add_v6("eth0", kUp, "fe80::1", 2);
  auto list = net_internal::filter_if_addrs(f.head());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ip().to_string(), "192.168.1.5");
  const auto& a = std::get<Ifv4Addr>(list[0].addr);
  EXPECT_EQ(a.netmask.to_string(), "255.255.255.0");
  EXPECT_EQ(a.broadcast->to_string(), "192.168.1.255");
  EXPECT_FALSE(std::get<Ifv4Addr>(list[1].addr).broadcast.has_value());
  EXPECT_EQ(std::get<Ifv4Addr>(list[1].addr).netmask.to_string(), "0.0.0.0");
  EXPECT_EQ(list[2].ip().to_string(), "fe80::1");
  EXPECT_EQ(list[2].scope_id, 2u);
  auto ignored = cap.sink().messages(Level::Info, "vesk_util::net::get_if_addrs::getifaddrs_posix");
  // Flag refusals are the ones that log. The entry without an address and the two unusable
  // addresses on eth0 vanish silently, so eth3 and eth0 are missing here.
  EXPECT_EQ(ignored, (std::vector<std::string>{"will ignore iface lo", "will ignore iface eth9", "will ignore iface tun0"}));
}

TEST(NetUtilTest, HostListsByClass) {
  FakeIfaddrs f;
  // 172.15 and 172.32 lie just outside the private range 172.16 to 172.31, and the two addresses
  // between them lie just inside it.
  for (const char* ip : {"172.15.0.1", "172.16.0.1", "172.31.255.1", "172.32.0.1", "10.1.2.3", "8.8.8.8"}) {
    f.add_v4("eth0", kUp, ip);
  }
  f.add_v6("eth0", kUp, "fe80::2", 3);
  auto hosts = net_internal::build_system_hosts(net_internal::filter_if_addrs(f.head()));
  auto texts = [](const std::vector<vesk_base::SocketAddr>& v) {
    std::vector<std::string> out;
    for (const auto& a : v) out.push_back(a.to_string());
    return out;
  };
  EXPECT_EQ(texts(hosts.private_ip_v4), (std::vector<std::string>{"172.16.0.1:0", "172.31.255.1:0", "10.1.2.3:0"}));
  EXPECT_EQ(texts(hosts.public_ip_v4), (std::vector<std::string>{"172.15.0.1:0", "172.32.0.1:0", "8.8.8.8:0"}));
  // Private and public addresses together: three of each.
  EXPECT_EQ(hosts.none_local_ip_v4.size(), 6u);
  ASSERT_EQ(hosts.ip_v6.size(), 1u);
  EXPECT_EQ(hosts.ip_v6[0].scope_id(), 3u);
}

TEST(NetUtilTest, AddressTextTests) {
  // The tests take any text, not just full addresses: "10" alone already counts as private, while
  // "172" and "192" need a second part. 65552 is 65536 + 16, so a parser that wrapped at 16 bits
  // would wrongly see 16.
  const std::tuple<const char*, bool, bool> cases[] = {
      // text, invalid, private
      {"0.0.0.0", true, false},      {"0.0.0.00", false, false}, {"0", false, false},
      {"169.254.0.1", true, false},  {"169", false, false},      {"127.0.0.1", false, false},
      {"10", false, true},           {"10.0.0.1", false, true},  {"172", false, false},
      {"192", false, false},         {"172.x.0.1", false, false}, {"172.16.0.1", false, true},
      {"172.65552.0.1", false, false}, {"192.168.0.1", false, true},
  };
  for (auto [text, invalid, priv] : cases) {
    EXPECT_EQ(is_invalid_ip(text), invalid) << text;
    EXPECT_EQ(is_private_ip(text), priv) << text;
  }
}

TEST(NetUtilTest, ThisMachineAndTheOnceCell) {
  // Binding fills a process-wide cell that has no reset, so the body runs through VESK_ISOLATED.
  VESK_ISOLATED({
    auto list = get_if_addrs();
    ASSERT_TRUE(list.has_value());
    for (const auto& i : *list) {
      EXPECT_EQ(i.ifa_flags & IFF_LOOPBACK, 0u) << i.debug_string();
      EXPECT_NE(i.ip().to_string(), "127.0.0.1");
    }
    auto ips = get_all_ips();
    ASSERT_TRUE(ips.has_value());
    EXPECT_EQ(ips->size(), list->size());

    auto first = get_system_hosts();
    ASSERT_TRUE(first.has_value());
    vesk_base::log::ScopedCapture cap;
    bind_system_hosts(SystemHostInfo{{vesk_base::SocketAddr(vesk_base::IpAddr::v4({1, 2, 3, 4}), 0)}, {}, {}, {}});
    EXPECT_EQ(cap.sink().messages(Level::Error, "vesk_util::net::net_util"),
              (std::vector<std::string>{"bind_system_hosts must be call only once or on startup before stack init!"}));
    EXPECT_EQ(*get_system_hosts(), *first);
  });
}

TEST(NetUtilTest, SetSocketReuseaddr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_TRUE(set_socket_reuseaddr(fd).has_value());
  int v = 0;
  socklen_t len = sizeof v;
  ::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &v, &len);
  EXPECT_EQ(v, 1);
  ::close(fd);
  // The descriptor is closed by now, so setsockopt returns -1. The check stops before the system's
  // own error text, whose wording is not fixed.
  auto bad = set_socket_reuseaddr(fd);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().msg().starts_with("set_socket_reuseaddr error! ret=-1, err="));
}

}  // namespace
}  // namespace vesk_util
