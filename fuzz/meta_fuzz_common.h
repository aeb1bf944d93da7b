// The round trip every chain-record fuzz target checks: what decodes encodes, what that encodes
// to decodes to the same value (but for the Key-source rule of signature_rule.h), and encodes to
// the same bytes again. (Decoders are lenient
// where the chain is, e.g. any optional flag other than 1 reads as absent, so the first
// encoding need not equal the input.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "vesk_base/base/log.h"
#include "vesk_base/codec/raw/raw_codec.h"
#include "signature_rule.h"

namespace meta_fuzz {

template <class T>
void round_trip(vesk_base::ByteSpan in) {
  auto d = vesk_base::RawCodec<T>::raw_decode(in);
  if (!d) return;
  if (d->second.size() > in.size()) __builtin_trap();
  auto n = vesk_base::RawCodec<T>::raw_measure(d->first, std::nullopt);
  if (!n) return;  // a decoded value may hold what cannot be written again (a too-long text)
  vesk_base::Bytes once(*n);
  auto rest = vesk_base::RawCodec<T>::raw_encode(d->first, once, std::nullopt);
  if (!rest || !rest->empty()) __builtin_trap();
  auto again = vesk_base::RawCodec<T>::raw_decode(once);
  if (!again || !again->second.empty()) __builtin_trap();
  if (!(again->first == d->first)) {
    auto encoding_of = [](vesk_base::ByteSpan bytes) -> std::optional<vesk_base::Bytes> {
      auto v = vesk_base::RawCodec<T>::raw_decode(bytes);
      if (!v) return std::nullopt;
      auto m = vesk_base::RawCodec<T>::raw_measure(v->first, std::nullopt);
      if (!m) return std::nullopt;
      vesk_base::Bytes out(*m);
      if (!vesk_base::RawCodec<T>::raw_encode(v->first, out, std::nullopt)) return std::nullopt;
      return out;
    };
    auto as_written = vesk_base::RawCodec<T>::raw_decode(fuzz_rules::key_indexes_cleared(in, once, encoding_of));
    if (!as_written || !(again->first == as_written->first)) __builtin_trap();
  }
  vesk_base::Bytes twice(*n);
  if (!vesk_base::RawCodec<T>::raw_encode(again->first, twice, std::nullopt) || twice != once) __builtin_trap();
}

inline void quiet() { vesk_base::log::set_max_level(vesk_base::log::Level::Off); }

}  // namespace meta_fuzz
