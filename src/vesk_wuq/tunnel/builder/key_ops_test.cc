// The asymmetric key operations of one set-up between two real stacks on loopback, per direct
// way (UDP, TCP), for a tunnel and for a stream, secp256k1 and RSA: the caller seals a key to the
// remote and signs its Exchange, the remote opens the key and verifies the signature, once each,
// and nothing more on either side. A second signature or opening is a whole RSA private
// operation more in the middle of every set-up.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "vesk_base/crypto/key_ops.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/testing/stack_open.h"
#include "vesk_wuq/testing/stream_pair.h"
#include "vesk_wuq/testing/test_devices.h"
#include "vesk_wuq/tunnel/container.h"
#include "vesk_wuq/tunnel/manager.h"

namespace vesk_wuq {
namespace {

using vesk_base::EndpointScope;
using vesk_base::KeyOp;
using vesk_base::Protocol;
using vesk_base::PublicKey;
using vesk_base::testing::eventually;
using vesk_wuq::testing::loopback_ep;
using vesk_wuq::testing::open_stack;
using vesk_wuq::testing::TestDevice;

// Whose key an operation used: the caller's ('a'), the remote's ('b'), or another ('?').
struct Tally {
  std::mutex mutex;
  PublicKey a, b;
  std::map<std::pair<char, KeyOp>, int> count;
  bool on = false;
};
Tally& tally() {
  static Tally t;
  return t;
}

void observe(KeyOp op, const vesk_base::PublicKey* pub, const vesk_base::PrivateKey* priv) {
  Tally& t = tally();
  // The private key's public half is worked out before the lock: it costs nothing the count sees.
  const PublicKey key = pub ? *pub : priv->public_key();
  std::lock_guard lock(t.mutex);
  if (!t.on) return;
  const char who = key == t.a ? 'a' : key == t.b ? 'b' : '?';
  ++t.count[{who, op}];
}

std::string text(const std::map<std::pair<char, KeyOp>, int>& c) {
  static const char* names[] = {"sign", "open", "verify", "seal", "parse"};
  std::string s;
  for (const auto& [k, n] : c) {
    s += std::string(1, k.first) + "." + names[int(k.second)] + "=" + std::to_string(n) + " ";
  }
  return s;
}

TEST(SetupKeyOps, EachSideDoesOnlyWhatTheExchangeNeeds) {
  struct Case {
    const char* name;
    bool rsa;
    EndpointScope udp, tcp;
    bool stream;
  } cases[] = {
      {"secp udp tunnel", false, EndpointScope::StaticWan, EndpointScope::Lan, false},
      {"secp tcp tunnel", false, EndpointScope::Lan, EndpointScope::StaticWan, false},
      {"rsa udp tunnel", true, EndpointScope::StaticWan, EndpointScope::Lan, false},
      {"rsa tcp tunnel", true, EndpointScope::Lan, EndpointScope::StaticWan, false},
      {"secp udp stream", false, EndpointScope::StaticWan, EndpointScope::Lan, true},
      {"secp tcp stream", false, EndpointScope::Lan, EndpointScope::StaticWan, true},
      {"rsa udp stream", true, EndpointScope::StaticWan, EndpointScope::Lan, true},
      {"rsa tcp stream", true, EndpointScope::Lan, EndpointScope::StaticWan, true},
  };
  vesk_base::set_key_op_observer(observe);
  uint8_t n = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keys of two sizes for RSA, so each operation tells whose key it used.
    TestDevice ta = c.rsa ? testing::rsa_device(1024, n) : testing::secp_device(n);
    TestDevice tb = c.rsa ? testing::rsa_device(2048, n) : testing::secp_device(uint8_t(n + 1));
    n = uint8_t(n + 2);
    auto b = open_stack(tb, {loopback_ep(Protocol::Udp, 2, c.udp), loopback_ep(Protocol::Tcp, 2, c.tcp)},
                        StackOpenParams::create("b"));
    ASSERT_TRUE(b);
    StackOpenParams pa = StackOpenParams::create("a");
    pa.known_device = std::vector<Device>{b->local_device()};
    auto a = open_stack(ta, {loopback_ep(Protocol::Udp, 1), loopback_ep(Protocol::Tcp, 1)}, std::move(pa));
    ASSERT_TRUE(a);
    {
      std::lock_guard lock(tally().mutex);
      tally().a = ta.key.public_key();
      tally().b = tb.key.public_key();
      tally().count.clear();
      tally().on = true;
    }
    std::optional<testing::StackStreamPair> pair;
    if (c.stream) {
      auto s = testing::open_stream_pair(*a, *b, 80);
      ASSERT_TRUE(s) << s.error().to_string();
      pair.emplace(std::move(*s));
    } else {
      TunnelGuard g = a->tunnel_manager()->create_container(b->local_device().desc);
      BuildTunnelParams params{b->local_device().desc, std::nullopt, b->local_device()};
      ASSERT_TRUE(g->container()->build_send(testing::datagram(1), params, false).has_value());
      ASSERT_TRUE(eventually([&] { return g->container()->state().is_active(); }));
      auto back = b->tunnel_manager()->container_of(a->local_id());
      ASSERT_TRUE(eventually([&] {
        back = b->tunnel_manager()->container_of(a->local_id());
        return back && (*back)->container()->state().is_active();
      }));
    }
    std::map<std::pair<char, KeyOp>, int> got;
    {
      std::lock_guard lock(tally().mutex);
      tally().on = false;
      got = tally().count;
    }
    auto n_of = [&](char who, KeyOp op) { return got.count({who, op}) ? got.at({who, op}) : 0; };
    // Private: a signs its Exchange once, b opens the sealed key once; b signs nothing, and
    // neither opens anything else.
    EXPECT_EQ(n_of('a', KeyOp::Sign), 1) << text(got);
    EXPECT_EQ(n_of('b', KeyOp::Open), 1) << text(got);
    EXPECT_EQ(n_of('b', KeyOp::Sign) + n_of('a', KeyOp::Open), 0) << text(got);
    // Public: one key sealed to b; a's Exchange and its device's body checked, b's body at most.
    EXPECT_EQ(n_of('b', KeyOp::Seal), 1) << text(got);
    EXPECT_EQ(n_of('a', KeyOp::Seal), 0) << text(got);
    EXPECT_LE(n_of('a', KeyOp::Verify), 2) << text(got);
    EXPECT_LE(n_of('b', KeyOp::Verify), 1) << text(got);
    EXPECT_EQ(n_of('?', KeyOp::Sign) + n_of('?', KeyOp::Open), 0) << text(got);
  }
  vesk_base::set_key_op_observer(nullptr);
}

}  // namespace
}  // namespace vesk_wuq
