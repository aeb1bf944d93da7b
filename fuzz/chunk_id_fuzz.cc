// links: vesk_base
// ChunkId from text and from bytes: errors, never a crash; what parses round-trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vesk_base/base/log.h"
#include "vesk_base/objects/chunk.h"

// Runs the same input through three independent paths: parsed as text, decoded as a binary id, and
// taken as the content an id is calculated from. Input that the first two refuse simply falls
// through to the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = vesk_base::ChunkId::from_str(text)) {
    if (*vesk_base::ChunkId::from_str(c->to_string()) != *c) std::abort();
  }
  const vesk_base::ByteSpan bytes(data, size);
  // Either outcome of the conversion is accepted, so its result is dropped; bytes left over after
  // the id are ignored too.
  if (auto d = vesk_base::ChunkId::raw_decode(bytes)) (void)vesk_base::ChunkId::try_from(d->first.as_object_id());
  auto calc = vesk_base::ChunkId::calculate_sync(bytes);
  // The calculated id must report its content's length: 0 for empty input, 5 for five bytes.
  if (calc->len() != static_cast<uint32_t>(size)) std::abort();
  return 0;
}
