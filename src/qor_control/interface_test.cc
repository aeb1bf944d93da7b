#include "qor_control/interface.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "qor_control/access_token.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/unique_fd.h"
#include "vesk_runtime/runtime.h"
#include "vesk_util/testing/held_port.h"
#include "vesk_util/testing/temp_dir.h"

// The tables name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qor_control {
namespace {

namespace fs = std::filesystem;
using vesk_base::IpAddr;
using vesk_base::SocketAddr;
using vesk_base::log::Level;

SocketAddr sa(const char* text) { return *SocketAddr::parse(text); }

class InterfaceTest : public vesk_util::TempDirTest {
 protected:
  struct Built {
    std::vector<std::string> listen;
    std::vector<bool> token;
    std::string display;
    std::string printed;
    std::optional<std::string> access_token;
  };
  Built build(ControlInterfaceParam p, std::optional<vesk_util::SystemHostInfo> hosts) {
    ++n_;
    ControllerOptions o;
    o.desc_dir = dir_ / std::to_string(n_) / "etc" / "desc";
    o.device_info = [] { return DeviceInfo{}; };
    Controller c = Controller::create(std::move(o));
    std::ostringstream out;
    p.out = &out;
    p.token_dir = dir_ / "token";
    p.host_source = [hosts]() -> vesk_base::ZarvyResult<vesk_util::SystemHostInfo> {
      if (!hosts) return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::Failed, "no interfaces");
      return *hosts;
    };
    ControlInterface svc(std::move(p), c);
    Built b;
    auto addrs = svc.listen_addrs();
    for (size_t i = 0; i < addrs.size(); ++i) {
      b.listen.push_back(addrs[i].to_string());
      b.token.push_back(svc.requires_token(i));
    }
    b.display = addrs_debug(svc.get_access_info().addrs);
    b.printed = out.str();
    b.access_token = svc.get_access_info().access_token;
    return b;
  }
  int n_ = 0;
};

vesk_util::SystemHostInfo hosts(std::vector<SocketAddr> priv, std::vector<SocketAddr> pub = {},
                                std::vector<SocketAddr> v6 = {}) {
  vesk_util::SystemHostInfo h;
  h.private_ip_v4 = priv;
  h.public_ip_v4 = pub;
  h.ip_v6 = v6;
  return h;
}

TEST_F(InterfaceTest, ListenersByHostsModesAndFilters) {
  vesk_base::log::ScopedCapture cap(Level::Error);
  auto priv = hosts({sa("192.168.1.5:0")});
  auto all = hosts({sa("192.168.1.5:0")}, {sa("8.8.4.4:0")}, {sa("[fe80::1%2]:0")});
  using Host = ControlTCPHost;
  struct Case {
    const char* name;
    ControlInterfaceParam p;
    std::optional<vesk_util::SystemHostInfo> hosts;
    std::vector<std::string> listen;
    std::vector<bool> token;
    std::string display;
  };
  const Case cases[] = {
      {"private only", {.mode = 3}, priv, {"192.168.1.5:1325", "127.0.0.1:1325"}, {false, false},
       "[192.168.1.5:1325, 127.0.0.1:1325]"},
      {"public and v6",
       {.mode = 3},
       all,
       {"192.168.1.5:1325", "127.0.0.1:1325", "8.8.4.4:1325", "[fe80::1%2]:1325"},
       {false, false, true, true},
       "[192.168.1.5:1325, 127.0.0.1:1325, 8.8.4.4:1325, [fe80::1%2]:1325]"},
      {"no token keeps private", {.mode = 0, .require_access_token = false}, all,
       {"192.168.1.5:1320", "127.0.0.1:1320"}, {false, false}, "[192.168.1.5:1320, 127.0.0.1:1320]"},
      {"v4 filter", {.mode = 1, .addr_type = ControlInterfaceAddrType::V4}, all,
       {"192.168.1.5:1321", "127.0.0.1:1321", "8.8.4.4:1321"}, {false, false, true},
       "[192.168.1.5:1321, 127.0.0.1:1321, 8.8.4.4:1321]"},
      {"v6 filter without token", {.mode = 3, .addr_type = ControlInterfaceAddrType::V6, .require_access_token = false},
       all, {}, {}, "[]"},
      {"hosts unavailable", {.mode = 3, .tcp_port = 9000}, std::nullopt, {"127.0.0.1:9000"}, {false},
       "[127.0.0.1:9000]"},
      {"default host", {.mode = 3, .tcp_host = Host{Host::Kind::Default, *IpAddr::parse("192.168.1.5")}}, all,
       {"0.0.0.0:1325"}, {true}, "[192.168.1.5:1325]"},
      {"default v6 host", {.mode = 3, .tcp_host = Host{Host::Kind::Default, *IpAddr::parse("fe80::1")}}, all,
       {"[::]:1325"}, {true}, "[[fe80::1]:1325]"},
      {"strict host", {.mode = 3, .tcp_host = Host{Host::Kind::Strict, *IpAddr::parse("192.168.1.5")}}, all,
       {"192.168.1.5:1325"}, {false}, "[192.168.1.5:1325]"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Built b = build(tc.p, tc.hosts);
    EXPECT_EQ(b.listen, tc.listen);
    EXPECT_EQ(b.token, tc.token);
    EXPECT_EQ(b.display, tc.display);
    std::string listen_text = "[";
    for (size_t i = 0; i < tc.listen.size(); ++i) listen_text += (i ? ", " : "") + tc.listen[i];
    listen_text += "]";
    EXPECT_EQ(b.printed, "will start qor control service at " + listen_text + "\nwill display control address as " +
                             tc.display + "\n");
    EXPECT_EQ(b.access_token.has_value(), tc.p.require_access_token);
  }
  auto errors = cap.sink().messages(Level::Error, "qor_control::interface");
  EXPECT_NE(std::find(errors.begin(), errors.end(), "retrieve system hosts but public ipv4 addrs not found!"),
            errors.end());
  EXPECT_NE(std::find(errors.begin(), errors.end(), "retrieve system hosts failed, now will use default: err: (Failed, no interfaces, None)"),
            errors.end());
}

TEST_F(InterfaceTest, StartFailsWhenNoListenerBinds) {
  ControllerOptions o;
  o.desc_dir = dir_ / "etc" / "desc";
  o.device_info = [] { return DeviceInfo{}; };
  Controller c = Controller::create(std::move(o));
  std::ostringstream out;
  ControlInterfaceParam p{.mode = 3, .addr_type = ControlInterfaceAddrType::V6, .require_access_token = false};
  p.out = &out;
  p.host_source = [] { return vesk_base::ZarvyResult<vesk_util::SystemHostInfo>(hosts({sa("10.1.1.1:0")})); };
  ControlInterface svc(std::move(p), c);
  auto r = vesk_runtime::block_on(svc.start());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), vesk_base::ZarvyErrorCode::Failed);
  EXPECT_EQ(r.error().msg(), "vesk-control bind local address failed!");
}

// A port another socket holds on one address: that listener is passed over, and neither the
// service nor the controller shows its address (the token would go to whoever holds it).
TEST_F(InterfaceTest, AddressesWhoseListenerFailedAreNotShown) {
  vesk_base::UniqueFd taken = vesk_util::testing::hold_tcp_port(AF_INET, 0, true);
  ASSERT_TRUE(taken);
  const uint16_t port = vesk_util::testing::local_port(taken);

  ControllerOptions o;
  o.desc_dir = dir_ / "etc" / "desc";
  o.device_info = [] { return DeviceInfo{}; };
  Controller c = Controller::create(std::move(o));
  std::ostringstream out;
  ControlInterfaceParam p{.mode = 3, .tcp_port = port};
  p.out = &out;
  p.token_dir = dir_ / "token";
  // 127.0.0.1 comes first in every list; [::1] is the one that can start.
  p.host_source = [] {
    return vesk_base::ZarvyResult<vesk_util::SystemHostInfo>(hosts({}, {}, {sa("[::1]:0")}));
  };
  ControlInterface svc(std::move(p), c);
  auto r = vesk_runtime::block_on(svc.start());
  const std::string p_text = std::to_string(port);
  ASSERT_EQ(svc.failed_listeners().size(), r ? 1u : 2u);
  EXPECT_EQ(svc.failed_listeners()[0].addr.to_string(), "127.0.0.1:" + p_text);
  EXPECT_TRUE(svc.failed_listeners()[0].in_use) << svc.failed_listeners()[0].reason;
  EXPECT_EQ(svc.failed_listeners()[0].reason, "Address already in use");
  if (!r) GTEST_SKIP() << "no IPv6 loopback here: " << svc.failed_listeners()[1].reason;
  EXPECT_EQ(addrs_debug(svc.get_access_info().addrs), "[[::1]:" + p_text + "]");
  EXPECT_EQ(addrs_debug(c.access_info()->addrs), "[[::1]:" + p_text + "]");
  // What was printed before the start stays: every address the service meant to use.
  EXPECT_EQ(out.str(), "will start qor control service at [127.0.0.1:" + p_text + ", [::1]:" + p_text +
                           "]\nwill display control address as [127.0.0.1:" + p_text + ", [::1]:" + p_text + "]\n");
}

TEST_F(InterfaceTest, AccessTokenKeptAcrossRunsAndRenewedWhenBad) {
  vesk_base::log::ScopedCapture cap(Level::Info);
  fs::path dir = dir_ / "data" / "qor-control";
  std::string first = AccessTokenGen(dir).gen_access_token(12);
  ASSERT_EQ(first.size(), 12u);
  for (char ch : first) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)));
  fs::path file = dir / "access-token";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(AccessTokenGen(dir).gen_access_token(12), first);
  for (const auto& m : cap.sink().records()) EXPECT_EQ(m.message.find(first), std::string::npos) << m.message;

  struct Case {
    const char* content;
    bool kept;
    const char* expect;
  };
  const Case cases[] = {{"", false, ""},
                        {"with space", false, ""},
                        {"abcdefghijk", false, ""},  // shorter than a token made here
                        {"abcdefghij-_", false, ""},
                        {"abcdefghijkl\n", true, "abcdefghijkl"},
                        {"abcdefghijkl\r\n", true, "abcdefghijkl"},
                        {"abcdefghijklmnop", true, "abcdefghijklmnop"},
                        {"abcdefghijkl\n\n", false, ""}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.content);
    std::ofstream(file, std::ios::trunc) << tc.content;
    // One put there by hand, open to others: reused, and kept from them from now on.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    std::string t = AccessTokenGen(dir).gen_access_token(12);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (tc.kept) {
      EXPECT_EQ(t, tc.expect);
    } else {
      EXPECT_EQ(t.size(), 12u);
      std::ifstream in(file);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), t);
    }
  }
  // Every character of the alphabet is drawn, and none outside it.
  std::string many = random_token(6200);
  std::map<char, int> seen;
  for (char ch : many) seen[ch]++;
  EXPECT_EQ(seen.size(), 62u);
}

}  // namespace
}  // namespace qor_control
