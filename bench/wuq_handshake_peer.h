// The peer of a tunnel's setup time, shared by the UDP and TCP tunnel benchmarks: the key
// operations of one handshake alone (the AES key sealed for the remote and opened by it, the
// Exchange signed and verified), for secp256k1 and RSA-2048 test devices.
#pragma once

#include <cstdint>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "vesk_wuq/history/keystore.h"
#include "vesk_wuq/protocol/common/exchange.h"
#include "vesk_wuq/protocol/common/tunnel.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq::bench {

using MakeDevice = testing::TestDevice (*)(uint8_t);
inline testing::TestDevice secp(uint8_t n) { return testing::secp_device(n); }
inline testing::TestDevice rsa(uint8_t n) { return testing::rsa_device(2048, n); }

inline void key_operations(benchmark::State& state, MakeDevice make) {
  auto a = make(1), b = make(2);
  protocol::SynTunnel syn{0, 0, b.id, TempSeq(1), a.device, 0};
  uint8_t opened[vesk_base::AesKey::kLen];
  for (auto _ : state) {
    Keystore store(a.key, a.device, a.signer, KeystoreConfig{});
    FoundKey key = *store.create_key(b.device, true);
    protocol::Exchange ex = protocol::Exchange::from(syn, key.encrypted.bytes, key.key.mix_key);
    if (!ex.sign(*a.signer)) std::abort();
    benchmark::DoNotOptimize(ex.verify(b.id));
    if (!b.key.decrypt_aeskey(key.encrypted.bytes, vesk_base::MutByteSpan(opened))) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("peer: the key operations alone (key sealed and opened, Exchange signed and verified)");
}

}  // namespace vesk_wuq::bench
