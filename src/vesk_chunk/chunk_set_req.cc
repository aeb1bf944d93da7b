/*
 * Encodes a store request, a fixed header and then the chunk's data, after checking that the whole
 * record fits.
 */
#include "vesk_chunk/chunk_set_req.h"

#include <cstring>
#include <limits>
#include <string>

#include "vesk_base/base/log.h"
#include "vesk_base/codec/raw/raw_types.h"

namespace vesk_chunk {
namespace {
constexpr std::string_view kTarget = "vesk_chunk::chunk_set_req";
}  // namespace

ZarvyResult<MutByteSpan> ChunkSetReq::raw_encode(MutByteSpan buf, Purpose p) const {
  // With 1000 bytes of data this is 68 + 1000 = 1068, so a buffer of 1067 is refused before the
  // first write.
  const size_t need = kHeaderLen + data_.size();
  if (buf.size() < need) {
    std::string msg = "not enough buffer for encode ChunkSetSeq, except=" + std::to_string(need) +
                      ", got=" + std::to_string(buf.size());
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return ZarvyError(ZarvyErrorCode::OutOfLimit, std::move(msg));
  }
  // A chunk's length is a 32-bit field of its id, so longer data is no chunk.
  if (data_.size() > std::numeric_limits<uint32_t>::max()) {
    return ZarvyError(ZarvyErrorCode::OutOfLimit, "chunk data longer than a 32-bit length");
  }
  VESK_TRY(MutByteSpan rest, device_id_.raw_encode(buf, p));
  VESK_TRY(rest, chunk_id_.raw_encode(rest, p));
  VESK_TRY(rest, vesk_base::raw_encode(static_cast<uint32_t>(data_.size()), rest, p));
  // An empty buffer's data() may be null, which memcpy does not allow even for zero bytes.
  if (!data_.empty()) std::memcpy(rest.data(), data_.data(), data_.size());
  return rest.subspan(data_.size());
}

}  // namespace vesk_chunk
