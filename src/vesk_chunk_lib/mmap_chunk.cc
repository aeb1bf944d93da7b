/*
 * Keeps a chunk in a shared file mapping, read-only in one kind and writable with a fixed capacity
 * in the other. Opening hands the blocking system calls to spawn_blocking; the job opens the file,
 * settles the data length, maps it and builds the object. The descriptor closes when the job ends,
 * but the mapping stays valid without it, so only address and length are kept. Writes go to the
 * mapped memory, and flush waits until they are written back.
 */
#include "vesk_chunk_lib/mmap_chunk.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "vesk_base/base/log.h"
#include "vesk_base/base/unique_fd.h"
#include "vesk_runtime/runtime.h"

namespace vesk_chunk_lib {
namespace {

constexpr std::string_view kTarget = "vesk_chunk_lib::mmap_chunk";

// A macro, because __LINE__ has to expand at the failing call; a function would report its own
// line.
#define VESK_CHUNK_LOC fmt::format("{}:{}", __FILE__, __LINE__)

ZarvyError fail(std::string msg) {
  // Logged first, as the next line moves the text away.
  VESK_LOG_ERROR(kTarget, "{}", msg);
  return ZarvyError(ZarvyErrorCode::Failed, std::move(msg));
}

std::string err_text(int e) { return std::strerror(e); }

// Maps `len` bytes of `fd` shared; an empty file gives the empty mapping.
ZarvyResult<internal::Mapping> map_whole(int fd, size_t len, bool writable, const std::string& loc,
                                         const std::string& path) {
  // mmap rejects a zero length, so an empty file gets a mapping with no address and nothing to
  // unmap.
  if (len == 0) return internal::Mapping();
  int prot = PROT_READ | (writable ? PROT_WRITE : 0);
  // MAP_SHARED carries writes through to the file and to its other mappings; a private mapping
  // would keep them in this process.
  void* p = ::mmap(nullptr, len, prot, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return fail(fmt::format("[{}] create file {} map failed.err {}", loc, path, err_text(errno)));
  return internal::Mapping(static_cast<uint8_t*>(p), len);
}

}  // namespace

namespace internal {
Mapping& Mapping::operator=(Mapping&& o) noexcept {
  if (this != &o) {
    // The old region is released before the new one is taken over, and the source is left null so
    // that its destructor does not unmap the same range. The self-move check above keeps an object
    // from unmapping its own region.
    if (base_ != nullptr) ::munmap(base_, len_);
    base_ = std::exchange(o.base_, nullptr);
    len_ = std::exchange(o.len_, 0);
  }
  return *this;
}
Mapping::~Mapping() {
  if (base_ != nullptr) ::munmap(base_, len_);
}
}  // namespace internal

MMapChunk::MMapChunk(internal::Mapping map, std::string path, uint64_t data_len) : map_(std::move(map)), path_(std::move(path)) {
  data_len_ = data_len;
}

ZarvyResult<std::unique_ptr<MMapChunk>> MMapChunk::open_sync(const std::filesystem::path& path,
                                                             std::optional<uint32_t> data_len) {
  std::string text = path.string();
  vesk_base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(fmt::format("[{}] open {} failed.err {}", VESK_CHUNK_LOC, text, err_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(fmt::format("[{}] open {} failed.err {}", VESK_CHUNK_LOC, text, err_text(errno)));
  VESK_TRY(internal::Mapping map, map_whole(fd.get(), static_cast<size_t>(st.st_size), false, VESK_CHUNK_LOC, text));
  uint64_t len = map.len();
  // For a file of 10 bytes, a request for 4 gives 4, while 99 or no value gives 10.
  uint64_t dl = (data_len && *data_len <= len) ? *data_len : len;
  return std::unique_ptr<MMapChunk>(new MMapChunk(std::move(map), std::move(text), dl));
}

Task<ZarvyResult<std::unique_ptr<MMapChunk>>> MMapChunk::open(std::filesystem::path path, std::optional<uint32_t> data_len) {
  // The path moves into the job, which then needs nothing from this frame while it runs.
  auto job = [path = std::move(path), data_len] { return open_sync(path, data_len); };
  co_return co_await vesk_runtime::spawn_blocking(std::move(job));
}

ChunkMeta MMapChunk::get_chunk_meta() const {
  return ChunkMeta{ChunkMeta::MMapChunk{path_, static_cast<uint32_t>(data_len_)}};
}

MMapChunkMut::MMapChunkMut(internal::Mapping map, std::string path, uint64_t data_len)
    : map_(std::move(map)), path_(std::move(path)) {
  data_len_ = data_len;
}

ZarvyResult<std::unique_ptr<MMapChunkMut>> MMapChunkMut::open_sync(const std::filesystem::path& path, uint64_t capacity,
                                                                   std::optional<uint64_t> data_len) {
  std::string text = path.string();
  vesk_base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return fail(fmt::format("[{}] open {} failed.err {}", VESK_CHUNK_LOC, text, err_text(errno)));
  uint64_t len = 0;
  if (data_len) {
    // A given length replaces the file's own size, but is still capped by the capacity below.
    len = *data_len;
  } else {
    struct stat st {};
    // The size must be read before ftruncate, which sets it to the capacity. A new file gives 0
    // here, so it opens with no data.
    if (::fstat(fd.get(), &st) != 0) return fail(fmt::format("[{}] get {} meta failed.err {}", VESK_CHUNK_LOC, text, err_text(errno)));
    len = static_cast<uint64_t>(st.st_size);
  }
  // Cuts a longer file and extends a shorter one with zeros. It has to come before the mapping is
  // used, since touching a page beyond the end of the file raises SIGBUS.
  if (::ftruncate(fd.get(), static_cast<off_t>(capacity)) != 0)
    return fail(fmt::format("[{}] set file {}  len {} failed.err {}", VESK_CHUNK_LOC, text, capacity, err_text(errno)));
  VESK_TRY(internal::Mapping map, map_whole(fd.get(), static_cast<size_t>(capacity), true, VESK_CHUNK_LOC, text));
  return std::unique_ptr<MMapChunkMut>(new MMapChunkMut(std::move(map), std::move(text), std::min(len, capacity)));
}

Task<ZarvyResult<std::unique_ptr<MMapChunkMut>>> MMapChunkMut::open(std::filesystem::path path, uint64_t capacity,
                                                                    std::optional<uint64_t> data_len) {
  auto job = [path = std::move(path), capacity, data_len] { return open_sync(path, capacity, data_len); };
  co_return co_await vesk_runtime::spawn_blocking(std::move(job));
}

ChunkMeta MMapChunkMut::get_chunk_meta() const {
  // The capacity is not recorded, and to_chunk reopens this description as the read-only kind.
  return ChunkMeta{ChunkMeta::MMapChunk{path_, static_cast<uint32_t>(data_len_)}};
}

size_t MMapChunkMut::write_sync(ByteSpan src) {
  uint64_t cap = map_.len();
  // A seek may have put the position past the mapping: nothing to write there.
  if (pos_ >= cap) return 0;
  // With a capacity of 16 and position 12, a source of 10 bytes gives n = 4; the caller learns of
  // the short write from the returned count.
  size_t n = static_cast<size_t>(std::min<uint64_t>(src.size(), cap - pos_));
  if (n != 0) std::memcpy(map_.base() + pos_, src.data(), n);
  pos_ += n;
  // Rewriting earlier bytes leaves the data length as it was; only a write that ends beyond it
  // raises it.
  data_len_ = std::max(data_len_, pos_);
  return n;
}

ZarvyResult<void> MMapChunkMut::flush_sync() {
  // An empty mapping has a null base, so there is nothing to hand to msync.
  if (map_.len() == 0) return {};
  // MS_SYNC returns only once the write-back is done, so this call can block for the length of the
  // disk write.
  if (::msync(map_.base(), map_.len(), MS_SYNC) != 0) return fail("flush err " + err_text(errno));
  return {};
}

}  // namespace vesk_chunk_lib
