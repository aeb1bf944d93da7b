// What the fuzz targets that round-trip signatures must allow: a Key source's key index is read
// and not written. A Key-source signature is written with header 2 whatever its index, so once
// written and read again its index is 0; every other field comes back as it was.
//
//   if (again != first && !(again == as_written(first))) __builtin_trap();      // one signature
//   // a value holding signatures anywhere in its bytes:
//   auto cleared = key_indexes_cleared(in, once, [&](ByteSpan b) { return encoding_of(b); });
//   if (!same(again, decode(cleared))) __builtin_trap();
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <optional>

#include "vesk_base/crypto/signature.h"

namespace fuzz_rules {

// `s` as it reads back once written.
inline vesk_base::Signature as_written(vesk_base::Signature s) {
  if (s.sign_source.as_key() != nullptr) s.sign_key_index = 0;
  return s;
}

// `in`, whose value writes as `written`, with the index bits of each of its Key-source
// signature headers cleared: the bytes of the value as writing it leaves the signatures.
// `encoding_of(bytes)` gives what `bytes` read as writes to, nothing when they do not read.
// Where a signature lies is not known here, so every byte from which one reads is a candidate;
// clearing a true header leaves the encoding as it was (the index is not written), while
// clearing a byte of some other field changes it, and is undone.
template <class EncodingOf>
vesk_base::Bytes key_indexes_cleared(vesk_base::ByteSpan in, vesk_base::ByteSpan written, EncodingOf&& encoding_of) {
  vesk_base::Bytes out(in.begin(), in.end());
  for (size_t i = 0; i < out.size(); ++i) {
    if ((out[i] & 3) != 2 || out[i] == 2) continue;
    auto sig = vesk_base::Signature::raw_decode(vesk_base::ByteSpan(out).subspan(i));
    if (!sig || sig->first.sign_source.as_key() == nullptr) continue;
    const uint8_t was = out[i];
    out[i] = 2;
    std::optional<vesk_base::Bytes> enc = encoding_of(vesk_base::ByteSpan(out));
    if (!enc || !std::equal(enc->begin(), enc->end(), written.begin(), written.end())) out[i] = was;
  }
  return out;
}

}  // namespace fuzz_rules
