/*
 * Gathers an entry's content into one buffer, and builds the chain of readers for a pack file, in
 * which decryption wraps the ZIP reader if there is a key.
 */
#include "vesk_backup/object_pack/pack.h"

#include <fmt/format.h>

#include "vesk_backup/object_pack/aes/reader.h"
#include "vesk_backup/object_pack/zip/reader.h"
#include "vesk_base/base/log.h"

namespace vesk_backup {

namespace {
constexpr const char* kTarget = "vesk_backup::object_pack::pack";
constexpr size_t kStreamBlock = size_t{64} << 10;
}  // namespace

Task<ZarvyResult<Bytes>> ObjectPackInnerFileData::into_buffer() && {
  if (Bytes* b = std::get_if<Bytes>(&v_)) co_return std::move(*b);
  Stream stream = std::move(std::get<Stream>(v_));
  Bytes out;
  size_t filled = 0;
  for (;;) {
    // Keeps at least 64 KiB free before each read, so the span is never empty and a result of 0
    // can only mean the end. After a first read of 1000 bytes, 64536 are free, so the buffer grows
    // to 66536.
    if (out.size() - filled < kStreamBlock) out.resize(filled + kStreamBlock);
    auto n = co_await stream->read(vesk_base::MutByteSpan(out.data() + filled, out.size() - filled));
    if (!n) {
      std::string msg = fmt::format("read stream to buffer failed! {}", n.error().to_string());
      VESK_LOG_ERROR(kTarget, "{}", msg);
      co_return ZarvyError(ZarvyErrorCode::IoError, std::move(msg));
    }
    if (*n == 0) break;
    filled += *n;
  }
  // Cuts off the tail that was made ready but never filled.
  out.resize(filled);
  co_return out;
}

std::unique_ptr<ObjectPackReader> ObjectPackFactory::create_reader(std::filesystem::path path,
                                                                   std::optional<vesk_base::AesKey> key) {
  auto zip = std::make_unique<ZipObjectPackReader>(std::move(path));
  if (!key) return zip;
  return std::make_unique<AesObjectPackReader>(*key, std::move(zip));
}

}  // namespace vesk_backup
