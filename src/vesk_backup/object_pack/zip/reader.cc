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
// The first reservation for a compressed entry: its compressed size and this much beside, so
// that an entry's claimed size alone never takes memory.
constexpr size_t kFirstSlack = size_t{64} << 10;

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

std::unique_ptr<ZipObjectPackReader> ZipObjectPackReader::from_archive(vesk_util::ZipArchive zip) {
  auto r = std::make_unique<ZipObjectPackReader>("<memory>");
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
                                                                         const vesk_base::ObjectId& id) {
  const vesk_util::ZipEntry& e = zip.entry(index);
  if (id.obj_type_code() == vesk_base::ObjectTypeCode::Chunk) {
    const uint32_t chunk_len = vesk_base::ChunkId(id.as_array()).len();
    if (e.uncompressed_size != chunk_len) {
      std::string msg = fmt::format("read zip file but chunk length unmatch! file={}, len={}, chunk_len={}",
                                    internal::escaped(e.name), e.uncompressed_size, chunk_len);
      VESK_LOG_ERROR(kTarget, "{}", msg);
      return ZarvyError(ZarvyErrorCode::InvalidData, std::move(msg));
    }
  }
  auto reader = zip.open_entry(index);  // the limits judge the entry before any memory is taken
  if (!reader) return read_failed(e.name, reader.error());
  const uint64_t declared = e.uncompressed_size;
  const uint64_t first = e.method == vesk_util::zip_method::kStored
                             ? declared
                             : std::min<uint64_t>(declared, e.compressed_size + kFirstSlack);
  Bytes buf;
  buf.resize(static_cast<size_t>(first));
  size_t filled = 0;
  for (;;) {
    if (filled == buf.size()) {
      // One byte past the declared size is room for the reader to show a longer entry.
      const uint64_t want = std::min<uint64_t>(declared + 1, std::max<uint64_t>(buf.size() * 2, 4096));
      if (want <= buf.size()) break;
      buf.resize(static_cast<size_t>(want));
    }
    auto n = reader->read(std::span<uint8_t>(buf.data() + filled, buf.size() - filled));
    if (!n) return read_failed(e.name, n.error());
    if (*n == 0) break;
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
  auto job = [path = path_, limits = limits_] { return vesk_util::ZipArchive::open_file(path, limits); };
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
  co_return ZarvyResult<void>{};
}

Task<ZarvyResult<std::optional<ObjectPackInnerFile>>> ZipObjectPackReader::get_data(const vesk_base::ObjectId& id) {
  const std::string name = ZipObjectPackWriter::zip_inner_path(id);
  const std::optional<size_t> index = archive_->find(name);
  if (!index) co_return std::optional<ObjectPackInnerFile>();
  auto job = [zip = archive_, i = *index, id] { return zip_file_to_reader(*zip, i, id); };
  ZarvyResult<ObjectPackInnerFile> file = co_await vesk_runtime::spawn_blocking(std::move(job));
  if (!file) co_return std::move(file).error();
  co_return std::optional<ObjectPackInnerFile>(std::move(file).value());
}

Task<ZarvyResult<void>> ZipObjectPackReader::reset() {
  next_index_ = 0;
  co_return ZarvyResult<void>{};
}

Task<ZarvyResult<std::optional<std::pair<vesk_base::ObjectId, ObjectPackInnerFile>>>> ZipObjectPackReader::next_data() {
  using Entry = std::pair<vesk_base::ObjectId, ObjectPackInnerFile>;
  const size_t i = next_index_++;
  if (i >= archive_->size()) co_return std::optional<Entry>();
  // The name is judged before the content is read.
  VESK_CO_TRY(vesk_base::ObjectId id, zip_inner_path_to_id(archive_->entry(i).name));
  auto job = [zip = archive_, i, id] { return zip_file_to_reader(*zip, i, id); };
  ZarvyResult<ObjectPackInnerFile> file = co_await vesk_runtime::spawn_blocking(std::move(job));
  if (!file) co_return std::move(file).error();
  co_return std::optional<Entry>(Entry(id, std::move(file).value()));
}

}  // namespace vesk_backup
