/*
 * Creates a named shared-memory region or attaches to an existing one, and wraps its mapping as a
 * chunk. make first tries an exclusive create, and only when the name is taken does it open the
 * region behind it. Which of the two succeeded is kept in owner_, and the destructor reads that to
 * decide whether the name is removed. The descriptor is needed only until map_fd returns, since a
 * mapping outlives its descriptor.
 */
#include "vesk_chunk_lib/shared_mem_chunk.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "vesk_base/base/log.h"
#include "vesk_base/base/unique_fd.h"

namespace vesk_chunk_lib {
namespace {

constexpr std::string_view kTarget = "vesk_chunk_lib::shared_mem_chunk";

// Logs the text it returns, so a failure of make is logged once, here; map_fd only returns its
// error, and make adds the region's id to it.
ZarvyError fail(ZarvyErrorCode code, std::string msg) {
  VESK_LOG_ERROR(kTarget, "{}", msg);
  return ZarvyError(code, std::move(msg));
}

ZarvyResult<internal::Mapping> map_fd(int fd, size_t len) {
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return ZarvyError(ZarvyErrorCode::Failed, std::string(std::strerror(errno)));
  return internal::Mapping(static_cast<uint8_t*>(p), len);
}

}  // namespace

SharedMemChunk::SharedMemChunk(internal::Mapping map, uint64_t capacity, uint64_t data_len, std::string id, bool owner)
    : map_(std::move(map)), capacity_(capacity), unique_id_(std::move(id)), owner_(owner) {
  // Inherited from the base class, so it cannot stand in the initializer list.
  data_len_ = data_len;
}

SharedMemChunk::~SharedMemChunk() {
  map_ = internal::Mapping();
  // Removing the name leaves mappings that other processes already hold intact; a later make with
  // the same id creates a new region.
  if (owner_) ::shm_unlink(("/" + unique_id_).c_str());
}

ZarvyResult<std::unique_ptr<SharedMemChunk>> SharedMemChunk::make(uint64_t capacity, uint64_t data_len,
                                                                  const std::string& unique_id) {
  VESK_LOG_DEBUG(kTarget, "new shared mem chunk: capacity={}, data_len={}, unique_id={}", capacity, data_len, unique_id);
  // A NUL would end the C string early, so an id of "a", NUL, "b" would reach the region named
  // "/a".
  if (unique_id.empty() || unique_id.find('/') != std::string::npos || unique_id.find('\0') != std::string::npos)
    return fail(ZarvyErrorCode::InvalidParam, "invalid shared mem name! unique_id=" + unique_id);
  if (data_len > capacity)
    return fail(ZarvyErrorCode::InvalidParam,
                fmt::format("shared mem data_len above capacity! unique_id={}, capacity={}, data_len={}", unique_id, capacity, data_len));
  std::string name = "/" + unique_id;
  // O_EXCL makes the creation atomic: of several processes racing for one name, a single one
  // becomes the owner.
  int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    vesk_base::UniqueFd owned(fd);
    // A region of size 0 cannot be mapped: refuse it as a failed creation.
    int e = 0;
    if (capacity == 0) {
      // Set by hand, because ftruncate to 0 would succeed and leave no errno to report.
      e = EINVAL;
    } else if (::ftruncate(fd, static_cast<off_t>(capacity)) != 0) {
      // Saved at once, since the shm_unlink below may overwrite errno.
      e = errno;
    }
    // From here on, each failure unlinks the name, so that no later make attaches to a half-made
    // region.
    if (e == 0) {
      auto map = map_fd(fd, static_cast<size_t>(capacity));
      if (map) return std::unique_ptr<SharedMemChunk>(new SharedMemChunk(std::move(*map), capacity, data_len, unique_id, true));
      ::shm_unlink(name.c_str());
      return fail(ZarvyErrorCode::Failed, fmt::format("create shared mem {} failed. {}", unique_id, map.error().msg()));
    }
    ::shm_unlink(name.c_str());
    return fail(ZarvyErrorCode::Failed, fmt::format("create shared mem {} failed. {}", unique_id, std::strerror(e)));
  }
  if (errno != EEXIST) return fail(ZarvyErrorCode::Failed, fmt::format("create shared mem {} failed. {}", unique_id, std::strerror(errno)));

  // Without O_CREAT, a name its owner removed since the first attempt fails here instead of
  // yielding an empty region.
  vesk_base::UniqueFd opened(::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0600));
  if (!opened.valid()) return fail(ZarvyErrorCode::Failed, fmt::format("open shared mem {} failed. {}", unique_id, std::strerror(errno)));
  struct stat st {};
  if (::fstat(opened.get(), &st) != 0)
    return fail(ZarvyErrorCode::Failed, fmt::format("open shared mem {} failed. {}", unique_id, std::strerror(errno)));
  // A region has size 0 between its creator's shm_open and ftruncate; an opener arriving then is
  // refused below.
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // The views and reads cover `capacity` bytes: a smaller region would let them run off the map.
  if (capacity > size || size == 0)
    return fail(ZarvyErrorCode::InvalidParam,
                fmt::format("open shared mem {} failed. region of {} bytes is smaller than capacity {}", unique_id, size, capacity));
  // Maps the region's full size, which may exceed the request: with 8192 bytes and a capacity of
  // 4096, deref still shows 4096.
  auto map = map_fd(opened.get(), static_cast<size_t>(size));
  if (!map) return fail(ZarvyErrorCode::Failed, fmt::format("open shared mem {} failed. {}", unique_id, map.error().msg()));
  // The region does not record a data length, so the opener's own data_len is taken.
  return std::unique_ptr<SharedMemChunk>(new SharedMemChunk(std::move(*map), capacity, data_len, unique_id, false));
}

ChunkMeta SharedMemChunk::get_chunk_meta() const {
  return ChunkMeta{ChunkMeta::SharedMemChunk{unique_id_, static_cast<uint32_t>(capacity_), static_cast<uint32_t>(data_len_)}};
}

}  // namespace vesk_chunk_lib
