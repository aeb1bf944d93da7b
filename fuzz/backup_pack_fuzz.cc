// links: vesk_backup
// The pack reader over an in-memory ZIP archive, plain or (first byte odd) decrypting with a
// fixed key: every walk step and lookup ends in a value or an error, and an entry of the walk
// whose name is its id's own, and the first of that name, is found again by its id with the
// same bytes.
#include <cstdlib>
#include <memory>

#include "vesk_backup/object_pack/aes/reader.h"
#include "vesk_backup/object_pack/zip/inner_path.h"
#include "vesk_backup/object_pack/zip/reader.h"
#include "vesk_runtime/runtime.h"

namespace {

vesk_runtime::Task<int> run(std::unique_ptr<vesk_backup::ObjectPackReader> reader, const vesk_util::ZipArchive* zip) {
  for (size_t i = 0; i < 64; ++i) {
    auto next = co_await reader->next_data();
    if (!next) continue;
    if (!*next) break;
    auto& [id, file] = **next;
    const std::string name = vesk_backup::ZipObjectPackWriter::zip_inner_path(id);
    const auto first = zip->find(name);
    if (!first || *first != i) continue;
    auto hit = co_await reader->get_data(id);
    if (!hit || !*hit || *(*hit)->data.buffer() != *file.data.buffer() || (*hit)->meta != file.meta) std::abort();
  }
  co_return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool aes = (data[0] & 1) != 0;
  vesk_util::ZipLimits limits;
  limits.max_total_size = 16 << 20;  // keeps one input's memory small
  auto zip = vesk_util::ZipArchive::open_memory(std::vector<uint8_t>(data + 1, data + size), limits);
  if (!zip) return 0;
  // The walk's archive and the one searched for first names are the same bytes.
  auto copy = vesk_util::ZipArchive::open_memory(std::vector<uint8_t>(data + 1, data + size), limits);
  std::unique_ptr<vesk_backup::ObjectPackReader> reader = vesk_backup::ZipObjectPackReader::from_archive(std::move(zip).value(), aes);
  if (aes) {
    vesk_base::AesKey::Array key{};
    key.fill(0x5a);
    reader = std::make_unique<vesk_backup::AesObjectPackReader>(vesk_base::AesKey(key), std::move(reader));
  }
  (void)vesk_runtime::block_on(run(std::move(reader), &*copy));
  return 0;
}
