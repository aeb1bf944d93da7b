/*
 * Decrypts pack entries on their way from the inner reader to the caller. Both get_data and
 * next_data fetch an entry, pass it to decrypt_inner_file, which gathers the content into one
 * buffer, and end in decrypt_buffers, where the key is applied. Errors are returned at once, and
 * an absent entry is passed on as none.
 */
#include "vesk_backup/object_pack/aes/reader.h"

namespace vesk_backup {

ZarvyResult<ObjectPackInnerFile> AesObjectPackReader::decrypt_buffers(const vesk_base::AesKey& key, Bytes content,
                                                                      std::optional<Bytes> meta) {
  // The returned length is that of the plaintext, so the resize cuts off the padding: 7 bytes of
  // content come out of a 16-byte block.
  VESK_TRY(size_t n, key.inplace_decrypt(content, content.size()));
  content.resize(n);
  if (meta) {
    VESK_TRY(size_t m, key.inplace_decrypt(*meta, meta->size()));
    meta->resize(m);
  }
  return ObjectPackInnerFile{ObjectPackInnerFileData(std::move(content)), std::move(meta)};
}

// Key and file are taken by value, so the coroutine owns them while it is suspended.
Task<ZarvyResult<ObjectPackInnerFile>> AesObjectPackReader::decrypt_inner_file(vesk_base::AesKey key,
                                                                               ObjectPackInnerFile file) {
  VESK_CO_TRY(Bytes content, co_await std::move(file.data).into_buffer());
  co_return decrypt_buffers(key, std::move(content), std::move(file.meta));
}

Task<ZarvyResult<std::optional<ObjectPackInnerFile>>> AesObjectPackReader::get_data(const vesk_base::ObjectId& id) {
  VESK_CO_TRY(std::optional<ObjectPackInnerFile> file, co_await inner_->get_data(id));
  if (!file) co_return std::optional<ObjectPackInnerFile>();
  VESK_CO_TRY(ObjectPackInnerFile plain, co_await decrypt_inner_file(key_, std::move(*file)));
  co_return std::optional<ObjectPackInnerFile>(std::move(plain));
}

Task<ZarvyResult<std::optional<std::pair<vesk_base::ObjectId, ObjectPackInnerFile>>>> AesObjectPackReader::next_data() {
  using Entry = std::pair<vesk_base::ObjectId, ObjectPackInnerFile>;
  VESK_CO_TRY(std::optional<Entry> next, co_await inner_->next_data());
  if (!next) co_return std::optional<Entry>();
  // The inner reader has already moved on by now, so after a failed decryption the next call gets
  // the following entry.
  VESK_CO_TRY(ObjectPackInnerFile plain, co_await decrypt_inner_file(key_, std::move(next->second)));
  co_return std::optional<Entry>(Entry(next->first, std::move(plain)));
}

}  // namespace vesk_backup
