/*
 * Writes a chunk request field by field, each encoder returning the rest of the buffer for the
 * next.
 */
#include "vesk_chunk/chunk_get_req.h"

#include "vesk_base/codec/raw/raw_types.h"

namespace vesk_chunk {

ZarvyResult<MutByteSpan> ChunkGetReq::raw_encode(MutByteSpan buf, Purpose p) const {
  // This order is the wire order; the members are declared in another.
  VESK_TRY(MutByteSpan rest, source_device_id_.raw_encode(buf, p));
  VESK_TRY(rest, requester_device_id_.raw_encode(rest, p));
  VESK_TRY(rest, chunk_id_.raw_encode(rest, p));
  VESK_TRY(rest, vesk_base::raw_encode(value_, rest, p));
  return vesk_base::raw_encode(flag_, rest, p);
}

}  // namespace vesk_chunk
