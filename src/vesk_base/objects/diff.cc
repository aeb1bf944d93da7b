#include "vesk_base/objects/diff.h"

#include <fmt/format.h>

namespace vesk_base {

VESK_INSTANTIATE_OBJECT_TYPE(DiffType);

namespace {
constexpr const char* kTarget = "vesk_base::objects::diff";
}

ZarvyResult<size_t> DiffDescContent::raw_measure(Purpose p) const {
  VESK_TRY(size_t list, RawCodec<std::vector<ChunkId>>::raw_measure(diff_list, p));
  return 32 + list;
}

ZarvyResult<MutByteSpan> DiffDescContent::raw_encode(MutByteSpan buf, Purpose p) const {
  VESK_TRY(size_t n, raw_measure(p));
  if (buf.size() < n) return ZarvyError(ZarvyErrorCode::OutOfLimit, "[raw_encode] not enough buffer for DiffDescContent");
  VESK_OBJ_TRY_PLAIN(MutByteSpan a, file.raw_encode(buf, p), kTarget, "DiffDescContent::raw_encode/file_id error:");
  VESK_OBJ_TRY_PLAIN(MutByteSpan b, RawCodec<std::vector<ChunkId>>::raw_encode(diff_list, a, p), kTarget,
                     "DiffDescContent::raw_encode/diff_list error:");
  return b;
}

DecodeResult<DiffDescContent> DiffDescContent::raw_decode(ByteSpan buf) {
  VESK_OBJ_TRY_PLAIN(auto f, FileId::raw_decode(buf), kTarget, "DiffDescContent::raw_decode/file_id error:");
  VESK_OBJ_TRY_PLAIN(auto l, RawCodec<std::vector<ChunkId>>::raw_decode(f.second), kTarget,
                     "DiffDescContent::raw_decode/diff_list error:");
  DiffDescContent c;
  c.file = f.first.object_id();
  c.diff_list = std::move(l.first);
  return std::pair<DiffDescContent, ByteSpan>(std::move(c), l.second);
}

std::string DiffDescContent::debug_string() const {
  std::string list;
  for (const ChunkId& c : diff_list) list += (list.empty() ? "" : ", ") + c.to_string();
  return fmt::format("DiffDescContent {{ file_id: {}, diff_list: [{}] }}", file.to_string(), list);
}

}  // namespace vesk_base
