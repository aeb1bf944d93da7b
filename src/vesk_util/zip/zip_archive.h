// The one ZIP reader of the system: random access over an archive in a file or in memory, used
// by the service packages, the app packages and the backup restore.
//
//   VESK_TRY(ZipArchive zip, ZipArchive::open_file("pkg.zip"));
//   for (size_t i = 0; i < zip.size(); ++i) log(zip.entry(i).name);   // central-directory order
//   std::optional<size_t> i = zip.find("package.cfg");                // first of duplicates
//   VESK_TRY(std::string cfg, zip.read_all(*i));                       // CRC and size checked
//   VESK_TRY(ZipExtractStats st, zip.extract_to(dest, zip_safe_name)); // whole archive
//
// What it reads: the central directory (ZIP64 included; an archive comment or prepended bytes
// are tolerated), each entry's raw name bytes (no code-page conversion), its raw central extra
// field (reported as stored, even when its records are malformed: a bad extra field never fails
// the open), comment, sizes, CRC-32, method and attributes. Entry data is found through the
// local header's name and extra lengths; sizes always come from the central directory, so data
// descriptors need no parsing.
//
// Methods: stored (0), deflate (8), bzip2 (12) and zstd (93). Any other method, and encrypted
// entries (flag bit 0 or 6, or method 99), are refused with ZipError when opened; listing them
// still works.
//
// Checks: every entry's data is decompressed only up to its declared uncompressed size; one byte
// more, one byte less or a CRC-32 mismatch fails the read at the entry's end (ZipError). A
// central directory or an entry whose data would lie outside the archive is refused.
//
// Limits (ZipLimits): the number of entries and the sum of declared uncompressed sizes are
// checked at open, and `extract_to` compares that sum with the free space of the destination's
// file system, so a bomb is refused by what it would take before anything is written; as no
// entry yields more than it declares, that bounds what reading it can ever produce. Honest
// archives of very compressible data (folders of zeros) are read whatever their ratio; a
// caller may still ask for a ratio limit.
//
// Extraction writes regular files and folders only: link, device, fifo and socket entries are
// skipped with a warning and never created, and Unix mode bits are masked to 0777 (no setuid,
// setgid or sticky bits). Names go through a policy function chosen by the caller (the two
// policies below, or the caller's own); a name the policy refuses fails the extraction, one it
// maps to nothing is skipped. No file or folder is ever created through a symbolic link, so
// nothing is written outside the destination.
//
// Threads: a ZipArchive is immutable after open; any number of threads may read entries at once
// (the file source reads with pread). A ZipEntryReader belongs to one thread and must not
// outlive its archive.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vesk_base/base/error.h"

namespace vesk_util {

using vesk_base::ZarvyError;
using vesk_base::ZarvyResult;

namespace zip_method {
inline constexpr uint16_t kStored = 0;
inline constexpr uint16_t kDeflate = 8;
inline constexpr uint16_t kBzip2 = 12;
inline constexpr uint16_t kZstd = 93;
inline constexpr uint16_t kAes = 99;
}  // namespace zip_method

struct ZipLimits {
  uint64_t max_entries = 1'000'000;
  // Sum of the declared uncompressed sizes of all entries: the total cap.
  uint64_t max_total_size = uint64_t{256} << 30;
  // Uncompressed / compressed size of one entry (0: no limit, the default: the declared sizes
  // bound what an entry can produce); only entries above `ratio_floor` bytes are judged.
  uint64_t max_ratio = 0;
  uint64_t ratio_floor = uint64_t{1} << 20;
  // The end record must end the source and the central directory lie where it says: no bytes
  // before or after the archive. A file cut short then never reads as an archive stored inside
  // it (a backup pack holding a ZIP of its own).
  bool exact_bounds = false;
};

// One central-directory record, as stored.
struct ZipEntry {
  std::string name;     // raw bytes
  std::string extra;    // raw central extra field
  std::string comment;  // raw bytes
  uint16_t version_made_by = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_header_offset = 0;
  uint16_t internal_attrs = 0;
  uint32_t external_attrs = 0;
  // False when a size or offset needed its ZIP64 field and the extra field lacks it: the entry
  // is listed but cannot be read.
  bool sizes_known = true;

  bool is_encrypted() const { return (flags & 0x41) != 0 || method == zip_method::kAes; }
  // Unix file-type and permission bits, when the writer recorded them (made on Unix, or any
  // host that put a non-zero type in the high half of the external attributes).
  std::optional<uint32_t> unix_mode() const;
  bool is_dir() const;
  // A symbolic link, device, fifo or socket: never created by extraction.
  bool is_special() const;
};

// Where an archive's bytes come from.
class ZipSource {
 public:
  virtual ~ZipSource() = default;
  virtual uint64_t size() const = 0;
  // Reads exactly out.size() bytes at `offset`, or fails (a short read is UnexpectedEof).
  virtual ZarvyResult<void> read_at(uint64_t offset, std::span<uint8_t> out) const = 0;
  // The bytes themselves when the source is memory (no copy needed), else empty.
  virtual std::span<const uint8_t> memory() const { return {}; }
};

class ZipArchive;

// Streams one entry's uncompressed bytes. read() gives 0 at the end, after the size and the
// CRC-32 have been checked; every failure is sticky.
class ZipEntryReader {
 public:
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  // Fills up to out.size() bytes; 0 only at the (checked) end.
  ZarvyResult<size_t> read(std::span<uint8_t> out);
  uint64_t produced() const;

  class Impl;

 private:
  friend class ZipArchive;
  explicit ZipEntryReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What a name policy answers for one raw entry name: a relative path to write to, nothing
// (skip the entry), or an error (refuse the archive).
using ZipNamePolicy = std::function<ZarvyResult<std::optional<std::filesystem::path>>(std::string_view raw)>;

// Cut at the first NUL, backslashes taken as separators, only ordinary components kept (no
// root, no ".", no ".."): "../x" gives "x", "/etc/x" gives "etc/x", "a/../b" gives "a/b". A
// name left with no component maps to nothing.
ZarvyResult<std::optional<std::filesystem::path>> zip_safe_name(std::string_view raw);
// The enclosed form: refuses (InvalidData) a name holding NUL, an absolute name, or a name whose
// ".." components climb above the top; keeps "a/../b" as written. Backslashes are ordinary
// characters.
ZarvyResult<std::optional<std::filesystem::path>> zip_enclosed_name(std::string_view raw);

struct ZipExtractStats {
  uint64_t files = 0;
  uint64_t dirs = 0;
  uint64_t skipped = 0;
  uint64_t bytes = 0;
};

struct ZipExtractOptions {
  bool apply_modes = true;        // apply the recorded mode bits, masked to 0777
  bool check_free_space = true;   // compare the declared total with the file system's free space
  // Called before each entry is written, with its index and destination path (logging,
  // progress); an error stops the extraction.
  std::function<ZarvyResult<void>(size_t index, const std::filesystem::path& dest)> on_entry{};
};

class ZipArchive {
 public:
  static ZarvyResult<ZipArchive> open_file(const std::filesystem::path& path, const ZipLimits& limits = {});
  // The archive keeps its own copy of the bytes.
  static ZarvyResult<ZipArchive> open_memory(std::vector<uint8_t> bytes, const ZipLimits& limits = {});
  // The caller keeps `bytes` alive for the archive's life.
  static ZarvyResult<ZipArchive> open_memory_view(std::span<const uint8_t> bytes, const ZipLimits& limits = {});
  static ZarvyResult<ZipArchive> open_source(std::shared_ptr<const ZipSource> source, const ZipLimits& limits = {});

  ZipArchive(ZipArchive&&) noexcept = default;
  ZipArchive& operator=(ZipArchive&&) noexcept = default;

  size_t size() const { return entries_.size(); }
  const ZipEntry& entry(size_t index) const { return entries_[index]; }
  const std::vector<ZipEntry>& entries() const { return entries_; }
  // The index of the first entry whose raw name is `raw_name`.
  std::optional<size_t> find(std::string_view raw_name) const;
  const std::string& comment() const { return comment_; }
  uint64_t total_uncompressed() const { return total_uncompressed_; }

  // Opens an entry for reading: ZipError for an encrypted entry, an unknown method, data outside
  // the archive, a bad local header, or a ratio above the limit.
  ZarvyResult<ZipEntryReader> open_entry(size_t index) const;
  // The whole entry in memory (its declared size, which the limits bound).
  ZarvyResult<std::string> read_all(size_t index) const;
  // Writes one entry to `dest` (created or truncated, never through a link; mode 0666 & ~umask,
  // then `mode` masked to 0777 if given); returns the bytes written.
  ZarvyResult<uint64_t> extract_entry(size_t index, const std::filesystem::path& dest,
                                      std::optional<mode_t> mode = std::nullopt) const;
  // Every entry in index order below `dest` (created if missing), named by `policy`.
  ZarvyResult<ZipExtractStats> extract_to(const std::filesystem::path& dest, const ZipNamePolicy& policy,
                                          const ZipExtractOptions& options = {}) const;

 private:
  ZipArchive() = default;
  ZarvyResult<void> load();

  std::shared_ptr<const ZipSource> source_;
  ZipLimits limits_;
  std::vector<ZipEntry> entries_;
  std::unordered_map<std::string_view, size_t> by_name_;
  std::string comment_;
  uint64_t total_uncompressed_ = 0;
  uint64_t base_offset_ = 0;  // bytes prepended before the archive proper
  uint64_t cd_start_ = 0;     // where the central directory begins; entry data lies before it
};

// CRC-32 (the ZIP polynomial), continued from `crc`.
uint32_t zip_crc32(uint32_t crc, std::span<const uint8_t> bytes);

}  // namespace vesk_util
