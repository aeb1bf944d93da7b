// links: vesk_base
// DecApp, AppStatus, AppList and NFTList objects from any bytes, read through the any-object
// container: the first input byte picks the type written into the header. Whatever decodes must
// re-encode to bytes that decode to the same object and id and encode to themselves again (the
// first encoding is canonical: unknown fields dropped, maps in order, one item per key).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vesk_base/base/log.h"
#include "vesk_base/objects/any_named_object.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vesk_base;
  static const bool quiet = [] {
    log::set_max_level(log::Level::Off);
    return true;
  }();
  (void)quiet;
  if (size < 3) return 0;
  static constexpr uint16_t kTypes[] = {400, 401, 402, 500};
  Bytes input(data + 1, data + size);
  const uint16_t type = kTypes[data[0] % 4];
  input[0] = static_cast<uint8_t>(type >> 8);
  input[1] = static_cast<uint8_t>(type);

  auto first = AnyNamedObject::raw_decode(input);
  if (!first) return 0;
  if (first->first.value().index() < 3) std::abort();  // app types never decode typeless
  auto id = first->first.calculate_id();
  auto bytes = first->first.to_vec();
  if (!bytes) return 0;
  auto second = AnyNamedObject::raw_decode(*bytes);
  if (!second || !second->second.empty()) std::abort();
  auto second_id = second->first.calculate_id();
  if (id.has_value() != second_id.has_value() || (id && *id != *second_id)) std::abort();
  auto again = second->first.to_vec();
  if (!again || *again != *bytes) std::abort();
  auto third = AnyNamedObject::raw_decode(*again);
  if (!third || !(third->first.value() == second->first.value())) std::abort();
  return 0;
}
