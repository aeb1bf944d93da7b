// The request for one chunk that a chunk service answers with the chunk's bytes: the device
// that holds it, the device that asks, the chunk, and two values whose meaning is the service's.
// Always 105 bytes on the wire; it carries no length, version or signature.
//
//   ChunkGetReq req = ChunkGetReq::sign(source, requester, chunk_id, 0, 2);
//   VESK_TRY(Bytes body, vesk_base::to_vec(req));   // 105 bytes
#pragma once

#include <cstdint>

#include "vesk_base/codec/raw/raw_codec.h"
#include "vesk_base/objects/chunk.h"
#include "vesk_base/objects/named_object_id.h"

namespace vesk_chunk {

using vesk_base::ByteSpan;
using vesk_base::Bytes;
using vesk_base::ChunkId;
using vesk_base::DeviceId;
using vesk_base::MutByteSpan;
using vesk_base::Purpose;
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyResult;

class ChunkGetReq {
 public:
  static constexpr size_t kLen = 105;

  // Builds the request from its fields. Despite the name it signs nothing: the services read
  // the record as it stands.
  static ChunkGetReq sign(const DeviceId& source_device_id, const DeviceId& requester_device_id,
                          const ChunkId& chunk_id, int64_t value, uint8_t flag) {
    return ChunkGetReq(source_device_id, requester_device_id, chunk_id, value, flag);
  }

  const ChunkId& chunk_id() const { return chunk_id_; }
  int64_t value() const { return value_; }
  uint8_t flag() const { return flag_; }
  const DeviceId& source_device_id() const { return source_device_id_; }
  const DeviceId& requester_device_id() const { return requester_device_id_; }

  // Source device id, requester device id, chunk id (32 bytes each), value (i64, big-endian),
  // flag (one byte). A short buffer fails OutOfLimit.
  static constexpr std::optional<size_t> raw_bytes() { return kLen; }
  ZarvyResult<size_t> raw_measure(Purpose) const { return kLen; }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p) const;

 private:
  ChunkGetReq(const DeviceId& source, const DeviceId& requester, const ChunkId& chunk_id, int64_t value, uint8_t flag)
      : chunk_id_(chunk_id), value_(value), flag_(flag), source_device_id_(source), requester_device_id_(requester) {}

  ChunkId chunk_id_;
  int64_t value_;
  uint8_t flag_;
  DeviceId source_device_id_;
  DeviceId requester_device_id_;
};

}  // namespace vesk_chunk
