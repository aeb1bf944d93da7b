// links: vesk_base
// Base58 decoding of any text: an error or bytes that encode back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vesk_base/base/base58.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = vesk_base::base58_decode(text)) {
    if (vesk_base::base58_encode(*bytes) != text) std::abort();
  }
  // Any bytes encode and decode back (within the decoder's size bound).
  if (size <= vesk_base::kBase58MaxDecodedBytes) {
    auto back = vesk_base::base58_decode(vesk_base::base58_encode(vesk_base::ByteSpan(data, size)));
    if (!back || *back != vesk_base::Bytes(data, data + size)) std::abort();
  }
  return 0;
}
