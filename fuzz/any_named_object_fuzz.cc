// links: vesk_base
// Any object bytes from outside: decode, and if that succeeds, re-encode and decode again; the
// second decode must succeed and give the same id.
#include <cstddef>
#include <cstdint>

#include "vesk_base/base/log.h"
#include "vesk_base/objects/any_named_object.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vesk_base;
  static const bool quiet = [] {
    log::set_max_level(log::Level::Off);
    return true;
  }();
  (void)quiet;
  auto r = AnyNamedObject::raw_decode(ByteSpan(data, size));
  if (!r) return 0;
  auto id = r->first.calculate_id();
  auto bytes = r->first.to_vec();
  if (!bytes) return 0;
  auto back = AnyNamedObject::raw_decode(*bytes);
  if (!back) __builtin_trap();
  auto back_id = back->first.calculate_id();
  if (id.has_value() != back_id.has_value() || (id && *id != *back_id)) __builtin_trap();
  return 0;
}
