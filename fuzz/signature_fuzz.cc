// links: vesk_base
// Signatures decoded from arbitrary bytes: an error or a signature whose encoding is stable (a
// key source's index is read but not written, so the first encoding may differ from the input
// and its value from the first decode; the second encoding must equal the first); checking it
// against keys of every kind answers, never crashes.
#include <cstddef>
#include <cstdint>

#include "vesk_base/base/log.h"
#include "vesk_base/crypto/private_key.h"
#include "vesk_base/crypto/public_key.h"
#include "vesk_base/crypto/signature.h"

using namespace vesk_base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log::set_max_level(log::Level::Off);
  static const PublicKey secp = PrivateKey::generate_secp256k1().public_key();
  static const PublicKey rsa = PrivateKey::generate_rsa(1024)->public_key();
  ByteSpan in(data, size);
  auto sig = Signature::raw_decode(in);
  if (!sig) return 0;
  const Signature& s = sig->first;
  auto n = s.raw_measure();
  if (!n) __builtin_trap();
  Bytes buf(*n);
  if (!s.raw_encode(buf)) __builtin_trap();
  auto back = Signature::raw_decode(buf);
  if (!back || !back->second.empty()) __builtin_trap();
  if (!(back->first.sign == s.sign) || back->first.sign_time != s.sign_time) __builtin_trap();
  if (!(back->first.sign_source == s.sign_source)) __builtin_trap();
  Bytes again(buf.size());
  if (!back->first.raw_encode(again) || again != buf) __builtin_trap();
  ByteSpan rest = sig->second;
  (void)secp.verify(rest, s);
  (void)rsa.verify(rest, s);
  if (const PublicKeyValue* k = s.sign_source.as_key()) {
    if (const PublicKey* single = k->single()) (void)single->verify(rest, s);
  }
  return 0;
}
