// A small ZIP writer for test fixtures: any method the reader knows (and any other number),
// any name bytes, extra fields, modes, data descriptors, ZIP64 records and deliberate faults.
// Real archives in tests come from Info-ZIP zip, Python's zipfile and bsdtar; this writer
// makes what those tools will not (zstd entries, hostile names, lying sizes).
//
//   std::vector<uint8_t> zip = make_test_zip({{.name = "a.txt", .data = "hi", .method = 93}});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk_util::testing {

struct TestZipEntry {
  std::string name;
  std::string data;           // the uncompressed bytes
  uint16_t method = 8;        // 0, 8, 12 and 93 are compressed; any other stores the data as is
  std::optional<uint32_t> unix_mode{};  // full st_mode (type and bits), made-by Unix when set
  std::string extra{};        // written into the local and the central header
  std::string comment{};
  uint16_t flags = 0;         // bit 3 adds a data descriptor, with zeros in the local header
  std::optional<uint32_t> crc{};               // a wrong CRC on purpose
  std::optional<uint64_t> declared_size{};     // a wrong uncompressed size on purpose
  std::optional<std::string> raw_compressed{};  // the data field as given, not compressed here
};

struct TestZipOptions {
  bool zip64 = false;           // ZIP64 extra fields and end records for every entry
  std::string comment{};
  std::string prefix{};         // bytes before the archive (a self-extractor's stub)
};

std::vector<uint8_t> make_test_zip(const std::vector<TestZipEntry>& entries, const TestZipOptions& options = {});

// Compresses with a method's raw stream format (deflate without zlib header).
std::string test_compress(uint16_t method, const std::string& data);

}  // namespace vesk_util::testing
