/*
 * Reads and writes a description of unmodelled type behind its own header, which carries the
 * object type and guides the decoding of the fields after it. The decoders of the NFTDesc and
 * NFTState unions are defined here too.
 */
#include "vesk_base_meta/nft/nft.h"

#include "vesk_base/objects/object_context.h"

namespace vesk_base_meta {

using vesk_base::NamedObjectContext;

ZarvyResult<size_t> StandaloneTypelessDesc::raw_measure(Purpose p) const {
  NamedObjectContext ctx(desc.obj_type, 0);
  VESK_TRY(size_t n, desc.raw_measure_with_context(ctx, p));
  return NamedObjectContext::kEncodedSize + n;
}

ZarvyResult<MutByteSpan> StandaloneTypelessDesc::raw_encode(MutByteSpan buf, Purpose p) const {
  NamedObjectContext ctx(desc.obj_type, 0);
  // Measure before writing the header: the context passes through this call first, and the size
  // lets a short buffer be refused before anything is written.
  VESK_TRY(size_t n, desc.raw_measure_with_context(ctx, p));
  if (buf.size() < NamedObjectContext::kEncodedSize + n) {
    return ZarvyError(ZarvyErrorCode::OutOfLimit, "not enough buffer for stand-alone description");
  }
  VESK_TRY(MutByteSpan rest, ctx.raw_encode(buf, p));
  return desc.raw_encode_with_context(rest, ctx, p);
}

DecodeResult<StandaloneTypelessDesc> StandaloneTypelessDesc::raw_decode(ByteSpan buf) {
  VESK_TRY(auto h, NamedObjectContext::raw_decode(buf));
  // The header just read (h.first) steers the decoding of the bytes after it (h.second).
  VESK_TRY(auto d, vesk_base::TypelessObjectDesc::raw_decode_with_context(h.second, h.first));
  return std::pair<StandaloneTypelessDesc, ByteSpan>(StandaloneTypelessDesc{std::move(d.first)}, d.second);
}

VESK_META_UNION_DECODE(NFTDesc)
VESK_META_UNION_DECODE(NFTState)

}  // namespace vesk_base_meta
