// links: vesk_base
// Any object bytes from outside: decode, and if that succeeds, re-encode and decode again.
#include <cstddef>
#include <cstdint>

#include "vesk_base/objects/any_named_object.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vesk_base;
  auto r = AnyNamedObject::raw_decode(ByteSpan(data, size));
  if (!r) return 0;
  (void)r->first.calculate_id();
  auto bytes = r->first.to_vec();
  if (bytes) (void)AnyNamedObject::raw_decode(*bytes);
  return 0;
}
