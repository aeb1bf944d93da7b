// links: vesk_util
// The ZIP reader on arbitrary bytes (memory source): open fails cleanly or lists entries; every
// entry that reads gives exactly its declared size with its CRC-32; and the readable entries,
// written again as a plain stored archive, read back with the same names, extra fields and data.
#include <cstdlib>
#include <string>
#include <vector>

#include "vesk_util/zip/zip_archive.h"

namespace {

void put(std::string& o, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) o += static_cast<char>((v >> (8 * i)) & 0xFF);
}

struct Item {
  std::string name, extra, data;
};

std::vector<uint8_t> stored_zip(const std::vector<Item>& items) {
  std::string out, cd;
  for (const auto& it : items) {
    uint32_t crc = vesk_util::zip_crc32(0, {reinterpret_cast<const uint8_t*>(it.data.data()), it.data.size()});
    uint64_t off = out.size();
    put(out, 0x04034b50, 4), put(out, 20, 2), put(out, 0, 2), put(out, 0, 2), put(out, 0, 4), put(out, crc, 4);
    put(out, it.data.size(), 4), put(out, it.data.size(), 4), put(out, it.name.size(), 2), put(out, 0, 2);
    out += it.name + it.data;
    put(cd, 0x02014b50, 4), put(cd, 20, 2), put(cd, 20, 2), put(cd, 0, 2), put(cd, 0, 2), put(cd, 0, 4);
    put(cd, crc, 4), put(cd, it.data.size(), 4), put(cd, it.data.size(), 4), put(cd, it.name.size(), 2);
    put(cd, it.extra.size(), 2), put(cd, 0, 2), put(cd, 0, 2), put(cd, 0, 2), put(cd, 0, 4), put(cd, off, 4);
    cd += it.name + it.extra;
  }
  uint64_t cd_off = out.size();
  out += cd;
  put(out, 0x06054b50, 4), put(out, 0, 4), put(out, items.size(), 2), put(out, items.size(), 2);
  put(out, cd.size(), 4), put(out, cd_off, 4), put(out, 0, 2);
  return {out.begin(), out.end()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_util::ZipLimits limits;
  limits.max_total_size = 16 << 20;
  limits.max_entries = 4096;
  auto zip = vesk_util::ZipArchive::open_memory_view({data, size}, limits);
  if (!zip.has_value()) return 0;
  std::vector<Item> items;
  for (size_t i = 0; i < zip->size(); ++i) {
    const auto& e = zip->entry(i);
    if (zip->find(e.name).value_or(SIZE_MAX) > i) std::abort();  // find gives the first duplicate
    auto got = zip->read_all(i);
    if (!got.has_value()) continue;
    if (got->size() != e.uncompressed_size) std::abort();
    if (vesk_util::zip_crc32(0, {reinterpret_cast<const uint8_t*>(got->data()), got->size()}) != e.crc32) std::abort();
    if (e.name.size() <= 0xFFFF && e.extra.size() <= 0xFFFF && got->size() < 0xFFFFFFFF) {
      items.push_back({e.name, e.extra, std::move(*got)});
    }
  }
  if (items.empty()) return 0;
  auto again = vesk_util::ZipArchive::open_memory(stored_zip(items), limits);
  if (!again.has_value() || again->size() != items.size()) std::abort();
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& e = again->entry(i);
    auto got = again->read_all(i);
    if (e.name != items[i].name || e.extra != items[i].extra || !got.has_value() || *got != items[i].data) {
      std::abort();
    }
  }
  return 0;
}
