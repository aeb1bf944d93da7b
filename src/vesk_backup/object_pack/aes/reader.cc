#include "vesk_backup/object_pack/aes/reader.h"

#include <fmt/format.h>

#include "vesk_base/base/log.h"
#include "vesk_base/objects/chunk.h"

namespace vesk_backup {

namespace {

// A chunk's plain content must be exactly as long as its id says; the ciphertext's padded size
// was checked by the ZIP reader.
ZarvyResult<void> check_chunk_len(const vesk_base::ObjectId& id, const ObjectPackInnerFile& file) {
  if (id.obj_type_code() != vesk_base::ObjectTypeCode::Chunk) return {};
  const uint64_t want = vesk_base::ChunkId(id.as_array()).len();
  const uint64_t got = file.data.buffer()->size();
  if (want == got) return {};
  std::string msg = fmt::format("decrypt chunk but length unmatch! chunk={}, len={}, got={}", id.to_string(), want, got);
  VESK_LOG_ERROR("vesk_backup::object_pack::aes::reader", "{}", msg);
  return ZarvyError(ZarvyErrorCode::InvalidData, std::move(msg));
}

}  // namespace

ZarvyResult<ObjectPackInnerFile> AesObjectPackReader::decrypt_buffers(const vesk_base::AesKey& key, Bytes content,
                                                                      std::optional<Bytes> meta) {
  VESK_TRY(size_t n, key.inplace_decrypt(content, content.size()));
  content.resize(n);
  if (meta) {
    VESK_TRY(size_t m, key.inplace_decrypt(*meta, meta->size()));
    meta->resize(m);
  }
  return ObjectPackInnerFile{ObjectPackInnerFileData(std::move(content)), std::move(meta)};
}

Task<ZarvyResult<ObjectPackInnerFile>> AesObjectPackReader::decrypt_inner_file(vesk_base::AesKey key,
                                                                               ObjectPackInnerFile file) {
  VESK_CO_TRY(Bytes content, co_await std::move(file.data).into_buffer());
  co_return decrypt_buffers(key, std::move(content), std::move(file.meta));
}

Task<ZarvyResult<std::optional<ObjectPackInnerFile>>> AesObjectPackReader::get_data(const vesk_base::ObjectId& id) {
  VESK_CO_TRY(std::optional<ObjectPackInnerFile> file, co_await inner_->get_data(id));
  if (!file) co_return std::optional<ObjectPackInnerFile>();
  VESK_CO_TRY(ObjectPackInnerFile plain, co_await decrypt_inner_file(key_, std::move(*file)));
  VESK_CO_TRY(check_chunk_len(id, plain));
  co_return std::optional<ObjectPackInnerFile>(std::move(plain));
}

Task<ZarvyResult<std::optional<std::pair<vesk_base::ObjectId, ObjectPackInnerFile>>>> AesObjectPackReader::next_data() {
  using Entry = std::pair<vesk_base::ObjectId, ObjectPackInnerFile>;
  VESK_CO_TRY(std::optional<Entry> next, co_await inner_->next_data());
  if (!next) co_return std::optional<Entry>();
  VESK_CO_TRY(ObjectPackInnerFile plain, co_await decrypt_inner_file(key_, std::move(next->second)));
  VESK_CO_TRY(check_chunk_len(next->first, plain));
  co_return std::optional<Entry>(Entry(next->first, std::move(plain)));
}

}  // namespace vesk_backup
