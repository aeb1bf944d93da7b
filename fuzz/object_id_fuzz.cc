// links: vesk_base
// ObjectId and typed ids from text and from bytes: errors, never a crash; what parses prints
// and parses back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vesk_base/base/log.h"
#include "vesk_base/objects/named_object_id.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto id = vesk_base::ObjectId::from_str(text)) {
    if (*vesk_base::ObjectId::from_str(id->to_string()) != *id) std::abort();
    if (id->as_slice()[0] >= 0x10 && *vesk_base::ObjectId::from_str(id->to_base36()) != *id) std::abort();
  }
  (void)vesk_base::DeviceId::from_str(text);
  const vesk_base::ByteSpan bytes(data, size);
  if (auto d = vesk_base::ObjectId::raw_decode(bytes)) {
    if (d->second.size() != size - 32) std::abort();
  }
  (void)vesk_base::DecAppId::raw_decode(bytes);
  (void)vesk_base::ObjectId::clone_from_slice(bytes);
  return 0;
}
