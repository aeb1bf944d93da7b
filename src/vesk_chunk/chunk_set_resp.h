// A chunk service's answer to a store: the device (a typed device id), the chunk and a result
// byte whose meaning is the service's. 65 bytes are read; bytes after them are ignored.
//
//   VESK_TRY(ChunkSetResp resp, vesk_base::clone_from_slice<ChunkSetResp>(body));
#pragma once

#include <cstdint>

#include "vesk_chunk/chunk_get_req.h"

namespace vesk_chunk {

class ChunkSetResp {
 public:
  static constexpr size_t kLen = 65;

  ChunkSetResp(const DeviceId& device_id, const ChunkId& chunk_id, uint8_t result)
      : device_id_(device_id), chunk_id_(chunk_id), result_(result) {}

  const DeviceId& device_id() const { return device_id_; }
  const ChunkId& chunk_id() const { return chunk_id_; }
  uint8_t result() const { return result_; }

  // A short input fails OutOfLimit; a first id without the Device type code fails with the
  // typed id's mismatch error.
  static vesk_base::DecodeResult<ChunkSetResp> raw_decode(ByteSpan buf);

 private:
  DeviceId device_id_;
  ChunkId chunk_id_;
  uint8_t result_;
};

}  // namespace vesk_chunk
