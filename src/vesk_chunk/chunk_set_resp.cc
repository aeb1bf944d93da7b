/*
 * Decodes a store answer by reading its two ids and the result byte in turn, each from the
 * remainder the previous decode left.
 */
#include "vesk_chunk/chunk_set_resp.h"

#include "vesk_base/codec/raw/raw_types.h"

namespace vesk_chunk {

vesk_base::DecodeResult<ChunkSetResp> ChunkSetResp::raw_decode(ByteSpan buf) {
  VESK_TRY(auto device, DeviceId::raw_decode(buf));
  VESK_TRY(auto chunk, ChunkId::raw_decode(device.second));
  VESK_TRY(auto result, vesk_base::raw_decode<uint8_t>(chunk.second));
  return std::pair<ChunkSetResp, ByteSpan>(ChunkSetResp(device.first, chunk.first, result.first), result.second);
}

}  // namespace vesk_chunk
