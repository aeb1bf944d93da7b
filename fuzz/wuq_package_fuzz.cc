// links: vesk_wuq
// Package lists read from arbitrary bytes, first in a fresh box and then against a prefilled
// context: what decodes re-encodes, against the same context, to bytes that decode to the same
// packages (but for the Key-source rule of signature_rule.h, which receipts and objects meet).
#include <cstddef>
#include <cstdint>
#include <optional>

#include "vesk_base/base/log.h"
#include "vesk_wuq/protocol/package_box.h"
#include "signature_rule.h"

using namespace vesk_wuq::protocol;
using vesk_base::ByteSpan;
using vesk_base::Bytes;

namespace {
// Equal packages, but for SessionData's send-time bit: a decoded flag word keeps the bit that
// said the time was written, and a re-encoding may leave an equal time out.
bool same(const std::vector<DynamicPackage>& a, const std::vector<DynamicPackage>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto* x = a[i].get_if<SessionData>();
    const auto* y = b[i].get_if<SessionData>();
    if (x && y) {
      SessionData xs = *x, ys = *y;
      xs.flags &= 0xFFBF;
      ys.flags &= 0xFFBF;
      if (!(xs == ys)) return false;
    } else if (!(a[i] == b[i])) {
      return false;
    }
  }
  return true;
}

void round_trip(ByteSpan in, const MergeDecode* prefilled, const FixedValues* prefilled_values) {
  auto first = protocol_internal::decode_packages(in, prefilled, false);
  if (!first || first->empty()) return;
  for (const auto& p : *first) {
    // A decoded Exchange is signed, and re-encodes.
    (void)p.to_string();
  }
  Bytes buf(in.size() * 2 + 4096);
  auto n = protocol_internal::encode_packages(*first, 0, buf, prefilled_values, nullptr);
  // A device object the object codec reads but will not write (a description without a key)
  // fails here as it does in the object fuzz target; everything else must re-encode.
  if (!n) return;
  auto again = protocol_internal::decode_packages(ByteSpan(buf).first(*n), prefilled, false);
  if (!again) __builtin_trap();
  if (!same(*again, *first)) {
    auto encoding_of = [&](ByteSpan bytes) -> std::optional<Bytes> {
      auto d = protocol_internal::decode_packages(bytes, prefilled, false);
      if (!d) return std::nullopt;
      Bytes out(bytes.size() * 2 + 4096);
      auto m = protocol_internal::encode_packages(*d, 0, out, prefilled_values, nullptr);
      if (!m) return std::nullopt;
      out.resize(*m);
      return out;
    };
    Bytes cleared = fuzz_rules::key_indexes_cleared(in, ByteSpan(buf).first(*n), encoding_of);
    auto as_written = protocol_internal::decode_packages(cleared, prefilled, false);
    if (!as_written || !same(*again, *as_written)) __builtin_trap();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  ByteSpan in(data, size);
  round_trip(in, nullptr, nullptr);
  // The payload box of a call: every package against the call's values.
  static const FixedValues values = [] {
    FixedValues v;
    v.sequence = vesk_wuq::TempSeq(7);
    v.send_time = 99;
    return v;
  }();
  static const MergeDecode prefilled = MergeDecode::prefilled(values);
  round_trip(in, &prefilled, &values);
  return 0;
}
