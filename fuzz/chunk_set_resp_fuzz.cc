// links: vesk_chunk
// The "set_chunk" answer decoder on arbitrary bytes: a decoded answer is the first 65 bytes, its
// device id typed, and never reads past the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vesk_chunk/chunk_set_resp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_base::ByteSpan in(data, size);
  auto r = vesk_chunk::ChunkSetResp::raw_decode(in);
  if (!r) {
    if (size >= 65 && r.error().code() == vesk_base::ZarvyErrorCode::OutOfLimit) std::abort();
    return 0;
  }
  if (size < 65 || r->second.size() != size - 65) std::abort();
  const vesk_chunk::ChunkSetResp& v = r->first;
  if (std::memcmp(v.device_id().as_slice().data(), data, 32) != 0) std::abort();
  if (std::memcmp(v.chunk_id().as_slice().data(), data + 32, 32) != 0) std::abort();
  if (v.result() != data[64]) std::abort();
  return 0;
}
