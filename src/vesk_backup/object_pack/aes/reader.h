// AesObjectPackReader: the pack reader of an encrypted archive. It asks its inner reader (the
// ZIP reader) and decrypts each entry's content and metadata in place, each on its own, with
// the archive key; entry names and the ZIP structure are in the clear.
//
//   auto r = std::make_unique<AesObjectPackReader>(key, std::make_unique<ZipObjectPackReader>(path));
//   VESK_CO_TRY(co_await r->open());
//   VESK_CO_TRY(auto next, co_await r->next_data());   // plain content and meta
#pragma once

#include <memory>

#include "vesk_backup/object_pack/pack.h"

namespace vesk_backup {

class AesObjectPackReader final : public ObjectPackReader {
 public:
  AesObjectPackReader(const vesk_base::AesKey& key, std::unique_ptr<ObjectPackReader> inner)
      : key_(key), inner_(std::move(inner)) {}

  Task<ZarvyResult<void>> open() override { return inner_->open(); }
  Task<ZarvyResult<void>> close() override { return inner_->close(); }
  Task<ZarvyResult<std::optional<ObjectPackInnerFile>>> get_data(const vesk_base::ObjectId& id) override;
  Task<ZarvyResult<void>> reset() override { return inner_->reset(); }
  Task<ZarvyResult<std::optional<std::pair<vesk_base::ObjectId, ObjectPackInnerFile>>>> next_data() override;

  // Content and metadata decrypted in the buffer that holds them; a failure is the key's own
  // (OutOfLimit "AesKey::inplace_decrypt error, ..." for a length that is no whole number of
  // blocks or padding that does not check).
  static Task<ZarvyResult<ObjectPackInnerFile>> decrypt_inner_file(vesk_base::AesKey key, ObjectPackInnerFile file);
  // The same on bytes already in memory.
  static ZarvyResult<ObjectPackInnerFile> decrypt_buffers(const vesk_base::AesKey& key, Bytes content,
                                                          std::optional<Bytes> meta);

 private:
  vesk_base::AesKey key_;
  std::unique_ptr<ObjectPackReader> inner_;
};

}  // namespace vesk_backup
