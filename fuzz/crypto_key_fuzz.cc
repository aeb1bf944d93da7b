// links: vesk_base
// Public keys, multi-signature key values and private keys decoded from arbitrary bytes: an
// error or a key, never a crash; every decoded key survives its own encoding.
#include <cstddef>
#include <cstdint>

#include "vesk_base/base/log.h"
#include "vesk_base/crypto/private_key.h"
#include "vesk_base/crypto/public_key.h"

using namespace vesk_base;

namespace {

template <class T>
void round_trip(const T& value) {
  auto n = value.raw_measure();
  if (!n) return;  // e.g. a private key whose DER no longer fits its length field
  Bytes buf(*n);
  auto tail = value.raw_encode(buf);
  if (!tail || !tail->empty()) __builtin_trap();
  auto back = T::raw_decode(buf);
  if (!back || !back->second.empty()) __builtin_trap();
  Bytes again(*n);
  if (!back->first.raw_encode(again) || again != buf) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log::set_max_level(log::Level::Off);
  ByteSpan in(data, size);
  if (auto k = PublicKey::raw_decode(in)) {
    if (k->second.size() != size - *k->first.raw_measure()) __builtin_trap();
    round_trip(k->first);
  }
  if (auto v = PublicKeyValue::raw_decode(in)) round_trip(v->first);
  if (auto p = PrivateKey::raw_decode(in)) {
    round_trip(p->first);
    (void)p->first.public_key().raw_measure();
  }
  return 0;
}
