// links: vesk_base
// Signatures decoded from arbitrary bytes: an error or a signature that reads back as written
// (the first encoding may differ from the input, by the Key-source rule of signature_rule.h) and
// whose encoding is stable; checking it against keys of every kind answers, never crashes.
#include <cstddef>
#include <cstdint>

#include "vesk_base/base/log.h"
#include "vesk_base/crypto/private_key.h"
#include "vesk_base/crypto/public_key.h"
#include "vesk_base/crypto/signature.h"
#include "signature_rule.h"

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
  if (!(back->first == fuzz_rules::as_written(s))) __builtin_trap();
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
