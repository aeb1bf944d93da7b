// links: vesk_base
// Base36 on arbitrary text and bytes: decoding fails or round-trips through the lower-case
// text; every byte string round-trips exactly.
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "vesk_base/base/base36.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;  // the conversion is quadratic; long inputs only slow the search
  vesk_base::ByteSpan bytes(data, size);
  auto text = vesk_base::to_base36(bytes);
  auto back = vesk_base::from_base36(text);
  if (!back.has_value() || !std::equal(back->begin(), back->end(), bytes.begin(), bytes.end())) std::abort();

  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto r = vesk_base::from_base36(in); r.has_value()) {
    auto again = vesk_base::from_base36(vesk_base::to_base36(*r));
    if (!again.has_value() || *again != *r) std::abort();
  }
  return 0;
}
