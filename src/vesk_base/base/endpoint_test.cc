#include "vesk_base/base/endpoint.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"

namespace vesk_base {
namespace {

using log::Level;
constexpr std::string_view kTarget = "vesk_base::base::endpoint";

IpAddr ip(std::string_view text) { return IpAddr::parse(text).value(); }

Endpoint endpoint(Protocol p, std::string_view addr, uint16_t port, EndpointScope scope = EndpointScope::Lan) {
  Endpoint ep(p, ip(addr), port);
  ep.set_scope(scope);
  return ep;
}

Bytes encode(const Endpoint& ep) {
  Bytes out(raw_measure(ep).value(), 0xEE);
  auto tail = raw_encode(ep, out);
  EXPECT_TRUE(tail.has_value());
  EXPECT_TRUE(tail->empty());
  return out;
}

TEST(EndpointText, ParsesAndPrintsBack) {
  struct Case {
    std::string_view text;
    Protocol protocol;
    EndpointScope scope;
    std::string_view addr;
    uint16_t port;
  };
  const Case cases[] = {
      {"L4udp192.168.1.2:8050", Protocol::Udp, EndpointScope::Lan, "192.168.1.2", 8050},
      {"W6tcp[::1]:80", Protocol::Tcp, EndpointScope::StaticWan, "::1", 80},
      {"D4tcp0.0.0.0:0", Protocol::Tcp, EndpointScope::SysDefault, "0.0.0.0", 0},
      {"M6udp[2001:db8::8:800:200c:417a]:65535", Protocol::Udp, EndpointScope::MappedWan,
       "2001:db8::8:800:200c:417a", 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto ep = Endpoint::from_str(c.text);
    ASSERT_TRUE(ep.has_value()) << ep.error().to_string();
    EXPECT_EQ(ep->protocol(), c.protocol);
    EXPECT_EQ(ep->scope(), c.scope);
    EXPECT_EQ(ep->addr().ip(), ip(c.addr));
    EXPECT_EQ(ep->addr().port(), c.port);
    EXPECT_EQ(ep->to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", *ep), c.text);
  }
}

TEST(EndpointText, ScopeIdSurvivesTheTextForm) {
  auto ep = Endpoint::from_str("L6udp[fe80::1%3]:9").value();
  EXPECT_EQ(ep.addr().scope_id(), 3u);
  EXPECT_EQ(ep.to_string(), "L6udp[fe80::1%3]:9");
}

TEST(EndpointText, GarbledTextFailsWithoutCrashing) {
  const std::string_view bad[] = {
      "L6udp192.168.1.2:8050", "l4udp1.2.3.4:5", "L4UDP1.2.3.4:5", "L4unk1.2.3.4:5", "L4udp", "",
      "L", "X4udp1.2.3.4:5", "L5udp1.2.3.4:5", "L4tcp[::1]:80", "L6tcp::1:80", "L4tcp1.2.3.4",
      "L4tcp1.2.3.4:", "L4tcp1.2.3.4:65536", "L4tcp1.2.3.4:-1", "L4tcp1.2.3.4: 1", "L4tcp1.2.3:4",
      "L6tcp[::1:80", "L6tcp[]:80", "L6tcp[::1%]:80", "L6tcp[::1%x]:80", "L4tcp01.2.3.4:5",
      std::string_view("L4tcp1.2.3.4\0:5", 15), std::string_view("L4tcp1.2.3.4:5\0", 15),
      "L4tcp1.2.3.4:99999999999999999999",
  };
  for (std::string_view text : bad) {
    SCOPED_TRACE(std::string(text));
    auto r = Endpoint::from_str(text);
    ASSERT_FALSE(r.has_value()) << r->to_string();
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidInput);
    EXPECT_EQ(r.error().msg(), "invalid endpoint string");
    EXPECT_FALSE(r.error().origin().has_value());
  }
}

TEST(EndpointBinary, FixedVectors) {
  EXPECT_EQ(encode(endpoint(Protocol::Tcp, "10.0.0.1", 0x1F90)), (Bytes{0x0A, 0x90, 0x1F, 0x0A, 0x00, 0x00, 0x01}));
  Bytes v6 = encode(endpoint(Protocol::Udp, "::1", 0x0102, EndpointScope::MappedWan));
  Bytes want_v6{0x54, 0x02, 0x01};
  want_v6.resize(18, 0);
  want_v6.push_back(1);
  EXPECT_EQ(v6, want_v6);
  EXPECT_EQ(encode(endpoint(Protocol::Unk, "1.2.3.4", 1, EndpointScope::SysDefault)),
            (Bytes{0x09, 0x01, 0x00, 1, 2, 3, 4}));
  EXPECT_EQ(encode(endpoint(Protocol::Udp, "1.2.3.4", 1, EndpointScope::StaticWan)),
            (Bytes{0x4C, 0x01, 0x00, 1, 2, 3, 4}));

  auto back = raw_decode<Endpoint>(v6).value();
  EXPECT_TRUE(back.second.empty());
  EXPECT_EQ(back.first.scope(), EndpointScope::StaticWan);
  EXPECT_EQ(back.first, endpoint(Protocol::Udp, "::1", 0x0102));
}

TEST(EndpointBinary, DecodesFlagCombinations) {
  struct Case {
    uint8_t flag;
    Protocol protocol;
    EndpointScope scope;
  };
  const Case cases[] = {
      {0x06, Protocol::Tcp, EndpointScope::Lan},       {0x41, Protocol::Unk, EndpointScope::StaticWan},
      {0x00, Protocol::Unk, EndpointScope::Lan},       {0x01, Protocol::Unk, EndpointScope::SysDefault},
      {0xA4, Protocol::Udp, EndpointScope::Lan},  // 0x20 and 0x80 are ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    Bytes in{c.flag, 0x50, 0x00, 9, 8, 7, 6, 0xAB};
    auto r = raw_decode<Endpoint>(in).value();
    EXPECT_EQ(r.first.protocol(), c.protocol);
    EXPECT_EQ(r.first.scope(), c.scope);
    EXPECT_TRUE(r.first.addr().is_ipv4());
    EXPECT_EQ(r.first.addr().ip(), ip("9.8.7.6"));
    EXPECT_EQ(r.first.addr().port(), 0x50);
    ASSERT_EQ(r.second.size(), 1u);
    EXPECT_EQ(r.second[0], 0xAB);
  }
}

TEST(EndpointBinary, ShortBuffersFailAndLog) {
  vesk_base::ScopedUnlimitedLines unlimited;  // checks each line, whatever came before
  Endpoint v6 = endpoint(Protocol::Udp, "::1", 1);
  struct Case {
    size_t size;
    std::string msg;
  };
  const Case encode_cases[] = {
      {6, "not enough buffer for encode Endpoint, min bytes=7, got=6"},
      {0, "not enough buffer for encode Endpoint, min bytes=7, got=0"},
      {7, "not enough buffer for encode SocketAddrV6, except=16, got=4"},
      {18, "not enough buffer for encode SocketAddrV6, except=16, got=15"},
  };
  for (const auto& c : encode_cases) {
    log::ScopedCapture cap;
    Bytes buf(c.size);
    auto r = raw_encode(v6, buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::OutOfLimit);
    EXPECT_EQ(r.error().msg(), c.msg);
    EXPECT_EQ(cap.sink().messages(Level::Error, kTarget), std::vector<std::string>{c.msg});
  }
  Bytes full = encode(v6);
  const Case decode_cases[] = {
      {0, "not enough buffer for decode Endpoint, min bytes=7, got=0"},
      {6, "not enough buffer for decode Endpoint, min bytes=7, got=6"},
      {7, "not enough buffer for decode EndPoint6, except=16, got=4"},
      {18, "not enough buffer for decode EndPoint6, except=16, got=15"},
  };
  for (const auto& c : decode_cases) {
    log::ScopedCapture cap;
    auto r = raw_decode<Endpoint>(ByteSpan(full).first(c.size));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::OutOfLimit);
    EXPECT_EQ(r.error().msg(), c.msg);
    EXPECT_EQ(cap.sink().messages(Level::Error, kTarget), std::vector<std::string>{c.msg});
  }
}

TEST(EndpointCompare, EqualityIgnoresScopeButNotFlowOrScopeId) {
  EXPECT_EQ(endpoint(Protocol::Tcp, "1.2.3.4", 5), endpoint(Protocol::Tcp, "1.2.3.4", 5, EndpointScope::MappedWan));
  EXPECT_NE(endpoint(Protocol::Tcp, "1.2.3.4", 5), endpoint(Protocol::Udp, "1.2.3.4", 5));
  Endpoint a = endpoint(Protocol::Tcp, "fe80::1", 5);
  Endpoint b = a;
  b.mut_addr().set_scope_id(2);
  EXPECT_NE(a, b);
  EXPECT_FALSE(a.is_same_ip_addr(b));
  EXPECT_TRUE(a.is_same_ip_addr(endpoint(Protocol::Udp, "fe80::1", 99, EndpointScope::StaticWan)));
  EXPECT_TRUE((a <=> b) == 0);  // the order ignores the scope id
  b = a;
  b.mut_addr().set_flowinfo(7);
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.is_same_ip_version(b));
  EXPECT_FALSE(a.is_same_ip_version(endpoint(Protocol::Tcp, "1.2.3.4", 5)));
}

TEST(EndpointCompare, OrderIsProtocolThenAddressThenPort) {
  std::vector<Endpoint> eps = {
      endpoint(Protocol::Udp, "0.0.0.0", 0),    endpoint(Protocol::Tcp, "::1", 0),
      endpoint(Protocol::Tcp, "9.9.9.9", 1),    endpoint(Protocol::Tcp, "9.9.9.10", 0),
      endpoint(Protocol::Tcp, "10.0.0.0", 0),   endpoint(Protocol::Unk, "255.255.255.255", 9),
      endpoint(Protocol::Tcp, "9.9.9.9", 0),    endpoint(Protocol::Tcp, "::2", 0),
      endpoint(Protocol::Tcp, "1::", 0),
  };
  std::sort(eps.begin(), eps.end());
  std::vector<std::string> got;
  for (const auto& e : eps) got.push_back(e.to_string());
  EXPECT_EQ(got, (std::vector<std::string>{"L4unk255.255.255.255:9", "L4tcp9.9.9.9:0", "L4tcp9.9.9.9:1",
                                           "L4tcp9.9.9.10:0", "L4tcp10.0.0.0:0", "L6tcp[::1]:0", "L6tcp[::2]:0",
                                           "L6tcp[1::]:0", "L4udp0.0.0.0:0"}));
}

TEST(Endpoint, ConstructorsAndScopeTests) {
  Endpoint d;
  EXPECT_EQ(d.to_string(), "L4unk0.0.0.0:0");
  Endpoint v6 = endpoint(Protocol::Udp, "2001:db8::1", 7, EndpointScope::StaticWan);
  v6.mut_addr().set_scope_id(4);
  EXPECT_EQ(Endpoint::default_tcp(v6).to_string(), "L6tcp[::]:0");
  EXPECT_EQ(Endpoint::default_udp(endpoint(Protocol::Tcp, "1.2.3.4", 5)).to_string(), "L4udp0.0.0.0:0");
  EXPECT_EQ(Endpoint::default_of(v6).to_string(), "L6udp[::]:0");
  EXPECT_EQ(Endpoint::default_of(d).to_string(), "L4unk0.0.0.0:0");

  Endpoint mapped = endpoint(Protocol::Tcp, "1.2.3.4", 5, EndpointScope::MappedWan);
  EXPECT_TRUE(mapped.is_static_wan());
  EXPECT_TRUE(mapped.is_mapped_wan());
  EXPECT_FALSE(mapped.is_sys_default());
  EXPECT_TRUE(mapped.is_tcp());
  EXPECT_FALSE(mapped.is_udp());
  EXPECT_EQ(mapped.to_socket_addrs(), std::vector<SocketAddr>{mapped.addr()});
}

}  // namespace
}  // namespace vesk_base
