#include "vesk_backup/object_pack/zip/reader.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vesk_backup/internal/json_reader.h"
#include "vesk_backup/object_pack/zip/inner_path.h"
#include "vesk_base/base/log.h"
#include "vesk_base/objects/chunk.h"
#include "vesk_runtime/runtime.h"

namespace vesk_backup {

namespace {

constexpr const char* kTarget = "vesk_backup::object_pack::zip::reader";
constexpr uint16_t kMetaHeaderId = 0x6d65;
// The first reservation for a compressed entry: four times its compressed size (most packs
// compress less than that) and this much beside, so that an entry's claimed size alone never
// takes memory; a more compressible entry grows its buffer as its bytes arrive.
constexpr uint64_t kFirstRatio = 4;
constexpr size_t kFirstSlack = size_t{64} << 10;
// A walk reads a run of small entries in one trip to the blocking pool, where the trip would
// cost more than the reads: at most this many entries, each this small, this much in all.
constexpr size_t kAheadCount = 64;
constexpr uint64_t kAheadEntryLen = uint64_t{64} << 10;
constexpr uint64_t kAheadTotalLen = uint64_t{1} << 20;

uint16_t le16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8));
}

ZarvyError read_failed(std::string_view name, const ZarvyError& err) {
  std::string msg = fmt::format("read zip file failed! file={}, {}", internal::escaped(name), err.to_string());
  VESK_LOG_ERROR(kTarget, "{}", msg);
  return ZarvyError(ZarvyErrorCode::IoError, std::move(msg));
}

}  // namespace

ZipObjectPackReader::~ZipObjectPackReader() = default;

std::unique_ptr<ZipObjectPackReader> ZipObjectPackReader::from_archive(vesk_util::ZipArchive zip, bool encrypted) {
  auto r = std::make_unique<ZipObjectPackReader>("<memory>", encrypted);
  r->archive_ = std::make_shared<const vesk_util::ZipArchive>(std::move(zip));
  return r;
}

std::optional<Bytes> ZipObjectPackReader::extra_to_meta(std::string_view extra) {
  if (extra.empty()) return std::nullopt;
  if (extra.size() < 5) {
    VESK_LOG_ERROR(kTarget, "invalid zip extra field! len={}", extra.size());
    return std::nullopt;
  }
  if (le16(extra, 0) != kMetaHeaderId) {
    VESK_LOG_WARN(kTarget, "unknown zip extra field id: [{}, {}]", static_cast<uint8_t>(extra[0]),
                  static_cast<uint8_t>(extra[1]));
    return std::nullopt;
  }
  const size_t stated = le16(extra, 2);
  if (stated != extra.size() - 4) {
    VESK_LOG_ERROR(kTarget, "invalid zip extra data len! config={}, got={}", stated, extra.size() - 4);
    return std::nullopt;
  }
  return Bytes(reinterpret_cast<const uint8_t*>(extra.data()) + 4, reinterpret_cast<const uint8_t*>(extra.data()) + extra.size());
}

ZarvyResult<ObjectPackInnerFile> ZipObjectPackReader::zip_file_to_reader(const vesk_util::ZipArchive& zip, size_t index,
                                                                         const vesk_base::ObjectId& id, bool encrypted) {
  const vesk_util::ZipEntry& e = zip.entry(index);
  if (id.obj_type_code() == vesk_base::ObjectTypeCode::Chunk) {
    const uint64_t chunk_len = vesk_base::ChunkId(id.as_array()).len();
    const uint64_t expect = encrypted ? vesk_base::AesKey::padded_len(chunk_len) : chunk_len;
    if (e.uncompressed_size != expect) {
      std::string msg = fmt::format("read zip file but chunk length unmatch! file={}, len={}, chunk_len={}",
                                    internal::escaped(e.name), e.uncompressed_size, expect);
      VESK_LOG_ERROR(kTarget, "{}", msg);
      return ZarvyError(ZarvyErrorCode::InvalidData, std::move(msg));
    }
  }
  auto reader = zip.open_entry(index);  // the limits judge the entry before any memory is taken
  if (!reader) return read_failed(e.name, reader.error());
  const uint64_t declared = e.uncompressed_size;
  const uint64_t first = e.method == vesk_util::zip_method::kStored
                             ? declared
                             : std::min<uint64_t>(declared, e.compressed_size * kFirstRatio + kFirstSlack);
  Bytes buf;
  buf.resize(static_cast<size_t>(first));
  size_t filled = 0;
  for (;;) {
    std::span<uint8_t> room(buf.data() + filled, buf.size() - filled);
    uint8_t past_end[1];
    if (room.empty()) {
      if (buf.size() == declared) {
        // Full: one more read shows the end (the reader checks size and CRC there) or a longer
        // entry, without growing the buffer past what the entry declared.
        room = std::span<uint8_t>(past_end, 1);
      } else {
        buf.resize(static_cast<size_t>(std::min<uint64_t>(declared, std::max<uint64_t>(buf.size() * 2, 4096))));
        room = std::span<uint8_t>(buf.data() + filled, buf.size() - filled);
      }
    }
    auto n = reader->read(room);
    if (!n) return read_failed(e.name, n.error());
    if (*n == 0) break;
    if (room.data() == past_end) {
      filled += *n;  // the entry is longer than declared
      break;
    }
    filled += *n;
  }
  if (filled != declared) {
    std::string msg = fmt::format("read zip file but length unmatch! file={}, len={}, got={}", internal::escaped(e.name),
                                  declared, filled);
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return ZarvyError(ZarvyErrorCode::IoError, std::move(msg));
  }
  buf.resize(filled);
  return ObjectPackInnerFile{ObjectPackInnerFileData(std::move(buf)), extra_to_meta(e.extra)};
}

Task<ZarvyResult<void>> ZipObjectPackReader::open() {
  // A pack is a ZIP archive and nothing else: one cut short must fail as damaged, not read as
  // the key-data archive stored inside it.
  vesk_util::ZipLimits limits = limits_;
  limits.exact_bounds = true;
  auto job = [path = path_, limits] { return vesk_util::ZipArchive::open_file(path, limits); };
  ZarvyResult<vesk_util::ZipArchive> zip = co_await vesk_runtime::spawn_blocking(std::move(job));
  if (!zip) {
    std::string msg = fmt::format("open zip file failed! file={}, {}", path_.string(), zip.error().to_string());
    VESK_LOG_ERROR(kTarget, "{}", msg);
    const bool not_zip = zip.error().code() == ZarvyErrorCode::ZipError;
    co_return ZarvyError(not_zip ? ZarvyErrorCode::InvalidData : ZarvyErrorCode::IoError, std::move(msg));
  }
  archive_ = std::make_shared<const vesk_util::ZipArchive>(std::move(zip).value());
  co_return ZarvyResult<void>{};
}

Task<ZarvyResult<void>> ZipObjectPackReader::close() {
  if (archive_) {
    VESK_LOG_INFO(kTarget, "will close zip file: {}", path_.string());
    archive_.reset();
  }
  ahead_.clear();
  co_return ZarvyResult<void>{};
}

Task<ZarvyResult<std::optional<ObjectPackInnerFile>>> ZipObjectPackReader::get_data(const vesk_base::ObjectId& id) {
  const std::string name = ZipObjectPackWriter::zip_inner_path(id);
  const std::optional<size_t> index = archive_->find(name);
  if (!index) co_return std::optional<ObjectPackInnerFile>();
  auto job = [zip = archive_, i = *index, id, encrypted = encrypted_] { return zip_file_to_reader(*zip, i, id, encrypted); };
  ZarvyResult<ObjectPackInnerFile> file = co_await vesk_runtime::spawn_blocking(std::move(job));
  if (!file) co_return std::move(file).error();
  co_return std::optional<ObjectPackInnerFile>(std::move(file).value());
}

Task<ZarvyResult<void>> ZipObjectPackReader::reset() {
  next_index_ = 0;
  ahead_.clear();
  co_return ZarvyResult<void>{};
}

Task<ZarvyResult<std::optional<std::pair<vesk_base::ObjectId, ObjectPackInnerFile>>>> ZipObjectPackReader::next_data() {
  using Entry = std::pair<vesk_base::ObjectId, ObjectPackInnerFile>;
  if (ahead_.empty()) {
    const size_t i = next_index_++;
    if (i >= archive_->size()) co_return std::optional<Entry>();
    // The name is judged before the content is read.
    VESK_CO_TRY(vesk_base::ObjectId id, zip_inner_path_to_id(archive_->entry(i).name));
    auto small = [](const vesk_util::ZipEntry& e) {
      return e.compressed_size <= kAheadEntryLen && e.uncompressed_size <= kAheadEntryLen;
    };
    // The run ends at a large entry, which comes by itself, and at a name that does not judge
    // well, whose error is kept for the call that reaches it.
    std::vector<std::pair<size_t, vesk_base::ObjectId>> run{{i, id}};
    std::optional<ZarvyError> bad_name;
    if (small(archive_->entry(i))) {
      uint64_t total = archive_->entry(i).uncompressed_size;
      for (size_t j = i + 1; j < archive_->size() && run.size() < kAheadCount; ++j) {
        const vesk_util::ZipEntry& e = archive_->entry(j);
        if (!small(e) || total + e.uncompressed_size > kAheadTotalLen) break;
        auto next_id = zip_inner_path_to_id(e.name);
        if (!next_id) {
          bad_name = std::move(next_id).error();
          break;
        }
        total += e.uncompressed_size;
        run.emplace_back(j, *next_id);
      }
    }
    auto job = [zip = archive_, run, encrypted = encrypted_] {
      std::vector<ZarvyResult<Entry>> out;
      out.reserve(run.size());
      for (const auto& [index, entry_id] : run) {
        auto file = zip_file_to_reader(*zip, index, entry_id, encrypted);
        if (file) {
          out.emplace_back(Entry(entry_id, std::move(file).value()));
        } else {
          out.emplace_back(std::move(file).error());
        }
      }
      return out;
    };
    std::vector<ZarvyResult<Entry>> read = co_await vesk_runtime::spawn_blocking(std::move(job));
    next_index_ = i + read.size();
    for (auto& r : read) ahead_.push_back(std::move(r));
    if (bad_name) {
      ++next_index_;
      ahead_.push_back(std::move(*bad_name));
    }
  }
  ZarvyResult<Entry> next = std::move(ahead_.front());
  ahead_.pop_front();
  if (!next) co_return std::move(next).error();
  co_return std::optional<Entry>(std::move(next).value());
}

}  // namespace vesk_backup
