// The called side's answer: what its SynTunnel carries, and how the box goes on the wire.
#include "vesk_wuq/tunnel/builder/accept_tunnel.h"

#include <gtest/gtest.h>

#include "vesk_wuq/protocol/common/exchange.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq {
namespace {

using protocol::PackageCmdCode;
using vesk_wuq::testing::secp_device;
using vesk_wuq::testing::TestDevice;

TEST(AcceptTunnelBuilderTest, AnswerIsTheCallersSequenceUnderTheCallersKeyWithoutExchange) {
  TestDevice caller = secp_device(131), callee = secp_device(132);
  Keystore caller_keys(caller.key, caller.device, caller.signer, KeystoreConfig{});
  FoundKey key = *caller_keys.create_key(callee.device, true);
  const protocol::SynTunnel syn{0, 0, callee.id, TempSeq(0xA1B2C3D4), caller.device, 987654321};
  protocol::Exchange ex = protocol::Exchange::from(syn, key.encrypted.bytes, key.key.mix_key);
  ASSERT_TRUE(ex.sign(*caller.signer));

  struct Case {
    const char* name;
    std::vector<protocol::DynamicPackage> caller_packages;
  } cases[] = {
      {"with the caller's Exchange", {ex, syn}},
      {"the SynTunnel alone", {syn}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::PackageBox caller_box(callee.id, key.key);
    caller_box.packages = c.caller_packages;
    auto answer = AcceptTunnelBuilder::syn_box(caller_box, callee.device);
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(answer->remote, caller.id);
    EXPECT_EQ(answer->key, key.key);
    ASSERT_EQ(answer->packages.size(), 1u);
    const auto* got = answer->packages[0].get_if<protocol::SynTunnel>();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->protocol_version, 0u);
    EXPECT_EQ(got->stack_version, 0u);
    EXPECT_EQ(got->sequence, TempSeq(0xA1B2C3D4));
    EXPECT_EQ(got->to_device_id, caller.id);
    EXPECT_EQ(got->send_time, 0u);
    EXPECT_EQ(got->from_device_desc.desc_device_id()->to_string(), callee.id.to_string());

    // On the wire: the key's mix hash for the minute first, no key prefix; the caller reads it with
    // the key it holds.
    protocol::PackageBoxEncodeContext ctx;
    const uint64_t minute = protocol::unix_minute(vesk_base::real_clock());
    ctx.minute = minute;
    Bytes wire(2048);
    auto rest = protocol::encode_udp_box(*answer, wire, ctx);
    ASSERT_TRUE(rest);
    wire.resize(wire.size() - rest->size());
    auto hash = key.key.mix_key.mix_hash(minute);
    ASSERT_GT(wire.size(), 8u);
    EXPECT_TRUE(std::equal(wire.begin(), wire.begin() + 8, hash.as_slice().begin()));
    Bytes work(4096);
    auto back = protocol::decode_udp_box(wire, protocol::PackageBoxDecodeContext{caller_keys, false, work});
    ASSERT_TRUE(back) << back.error().to_string();
    ASSERT_EQ(back->packages.size(), 1u);
    EXPECT_EQ(back->packages[0].cmd_code(), PackageCmdCode::SynTunnel);
    EXPECT_EQ(back->packages[0].as<protocol::SynTunnel>().sequence, TempSeq(0xA1B2C3D4));
    EXPECT_EQ(back->packages[0].as<protocol::SynTunnel>().send_time, 0u);
  }

  protocol::PackageBox no_syn(callee.id, key.key);
  no_syn.push(ex);
  auto refused = AcceptTunnelBuilder::syn_box(no_syn, callee.device);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ZarvyErrorCode::InvalidInput);
}

}  // namespace
}  // namespace vesk_wuq
