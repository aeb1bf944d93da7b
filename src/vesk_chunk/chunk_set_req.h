// A chunk to be stored by a chunk service (the local chunk manager), on behalf of a device.
// Wire form: device id (32 bytes), chunk id (32 bytes), the data's length (u32, big-endian) and
// the data: 68 + n bytes. It carries no signature.
//
//   VESK_TRY(ChunkSetReq req, ChunkSetReq::sign(device_id, chunk_id, std::move(bytes)));
//   VESK_TRY(Bytes body, vesk_base::to_vec(req));
#pragma once

#include <cstdint>

#include "vesk_chunk/chunk_get_req.h"

namespace vesk_chunk {

class ChunkSetReq {
 public:
  static constexpr size_t kHeaderLen = 68;

  // Builds the request, taking the data. Always a value; it signs nothing.
  static ZarvyResult<ChunkSetReq> sign(const DeviceId& device_id, const ChunkId& chunk_id, Bytes data) {
    return ChunkSetReq(device_id, chunk_id, std::move(data));
  }

  const ChunkId& chunk_id() const { return chunk_id_; }
  ByteSpan data() const { return data_; }
  const DeviceId& device_id() const { return device_id_; }

  ZarvyResult<size_t> raw_measure(Purpose) const { return kHeaderLen + data_.size(); }
  // A buffer shorter than the record fails OutOfLimit "not enough buffer for encode
  // ChunkSetSeq, except=<needed>, got=<size>" and writes nothing.
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p) const;

 private:
  ChunkSetReq(const DeviceId& device_id, const ChunkId& chunk_id, Bytes data)
      : chunk_id_(chunk_id), data_(std::move(data)), device_id_(device_id) {}

  ChunkId chunk_id_;
  Bytes data_;
  DeviceId device_id_;
};

}  // namespace vesk_chunk
