/*
 * Unpacks a zip archive into a target directory as one counted job on the blocking pool. The job
 * sizes the archive, opens it, compares its unpacked size with the free space, then walks the
 * entries in order, copying each file through one shared buffer. Progress is counted in compressed
 * bytes against the archive's length, and the abort flag is polled between steps. The first
 * failure ends the walk, and what was already unpacked stays on disk.
 */
#include "vesk_backup/archive_download/unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "vesk_backup/archive_download/file_io.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"
#include "vesk_base/base/unique_fd.h"
#include "vesk_base/base/utf8.h"

namespace vesk_backup {

namespace fs = std::filesystem;
using vesk_base::ZarvyErrorCode;

using archive_download_internal::errno_text;
using archive_download_internal::write_all_fd;

namespace {

constexpr std::string_view kTarget = "vesk_backup::archive_download::unzip";
constexpr size_t kBlock = 64 * 1024;


ZarvyError fail(ZarvyErrorCode code, std::string msg) { return vesk_base::logged_error(kTarget, code, std::move(msg)); }

// Puts U+FFFD in place of invalid UTF-8, since entry names are raw bytes and the progress record
// is encoded as JSON, which needs valid text.
std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  vesk_base::utf8_walk(
      bytes, [&](std::string_view valid) { out += valid; }, [&] { out += "\xEF\xBF\xBD"; });
  return out;
}


// Compares the files themselves, so another spelling or a link to the same file also matches. A
// path that does not exist yet gives an error and counts as different.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

}  // namespace

vesk_runtime::Task<ZarvyResult<void>> ArchiveUnzip::unzip(ArchiveProgressHolder progress, TaskAbortHandler abort) const {
  // The job owns a copy of this object and of both handles, as it may run on after the awaiting
  // task is cancelled.
  auto job = [self = *this, progress = std::move(progress), abort = std::move(abort)] {
    return self.unzip_inner(progress, abort);
  };
  co_return co_await jobs_.run(std::move(job));
}

ZarvyResult<void> ArchiveUnzip::unzip_inner(const ArchiveProgressHolder& progress, const TaskAbortHandler& abort) const {
  const std::string archive = archive_file_.string();
  uint64_t archive_len = 0;
  {
    vesk_base::UniqueFd fd(::open(archive_file_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(ZarvyErrorCode::IoError, "open archive file failed! file=" + archive + ", " + errno_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      return fail(ZarvyErrorCode::IoError, "get metadata from archive file failed! file=" + archive + ", " + errno_text(errno));
    }
    archive_len = static_cast<uint64_t>(st.st_size);
  }
  progress.reset_total(archive_len);
  auto zip = vesk_util::ZipArchive::open_file(archive_file_, limits_);
  if (!zip) return fail(ZarvyErrorCode::InvalidData, "open archive file failed! file=" + archive + ", " + zip.error().msg());
  VESK_TRY(abort.check_aborted());

  // A bomb or an archive larger than the disk is refused before the first byte is written.
  struct statvfs vfs {};
  // If statvfs fails, this check is skipped and a lack of space shows up later as a write error.
  if (::statvfs(target_dir_.c_str(), &vfs) == 0) {
    const uint64_t free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (zip->total_uncompressed() > free_bytes) {
      return fail(ZarvyErrorCode::OutOfLimit, "not enough free space to unpack archive! file=" + archive +
                                                  ", need=" + std::to_string(zip->total_uncompressed()) +
                                                  ", free=" + std::to_string(free_bytes));
    }
  }

  std::vector<uint8_t> buf(kBlock, 0);
  for (size_t i = 0; i < zip->size(); ++i) {
    VESK_TRY(abort.check_aborted());
    const vesk_util::ZipEntry& entry = zip->entry(i);
    auto reader = zip->open_entry(i);
    if (!reader) {
      return fail(ZarvyErrorCode::InvalidData, "load file from archive failed! index=" + std::to_string(i) + ", " +
                                                   reader.error().msg());
    }
    auto safe = vesk_util::zip_safe_name(entry.name);
    // A name that yields no relative path leaves rel empty, and path is then the target directory
    // itself.
    fs::path rel = safe && *safe ? **safe : fs::path();
    fs::path path = rel.empty() ? target_dir_ : target_dir_ / rel;
    const bool is_dir = !entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\');
    if (is_dir) {
      std::error_code ec;
      fs::create_directories(path, ec);
      if (ec) return fail(ZarvyErrorCode::IoError, "create archive inner dir failed! file=" + path.string() + ", " + ec.message());
      continue;
    }
    const std::string name = lossy(rel.string());
    // An entry of size zero creates no file. Leaving here also keeps usize non-zero for the
    // division below.
    if (entry.uncompressed_size == 0) {
      VESK_LOG_WARN(kTarget, "got zero byte file! {}", name);
      continue;
    }
    // Opening with O_TRUNC would empty the archive while its entries are still being read.
    if (same_file(path, archive_file_)) {
      return fail(ZarvyErrorCode::InvalidData,
                  "archive entry would overwrite the archive being unpacked! index=" + std::to_string(i) + ", file=" + name);
    }
    const uint64_t csize = entry.compressed_size;
    const uint64_t usize = entry.uncompressed_size;
    progress.begin_file(name, csize);
    // Called on the spot, so that every return inside it still reaches finish_current_file before
    // the error is passed on.
    auto extracted = [&]() -> ZarvyResult<void> {
      fs::path dir = path.parent_path();
      std::error_code ec;
      if (!dir.empty() && !fs::is_directory(dir, ec)) {
        fs::create_directories(dir, ec);
        if (ec) return fail(ZarvyErrorCode::IoError, "create local archive dir failed! dir=" + dir.string() + ", " + ec.message());
      }
      // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
      vesk_base::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
      if (!out) {
        return fail(ZarvyErrorCode::IoError, "create local archive file failed! dir=" + path.string() + ", " + errno_text(errno));
      }
      uint64_t reported = 0;
      while (true) {
        VESK_TRY(abort.check_aborted());
        auto n = reader->read(std::span<uint8_t>(buf.data(), buf.size()));
        if (!n) return fail(ZarvyErrorCode::IoError, "read data from archive failed! file=" + name + ", " + n.error().msg());
        if (*n == 0) break;
        // Asked again because the flag may have been set during the read; no new block is written
        // once it is seen.
        VESK_TRY(abort.check_aborted());
        if (auto w = write_all_fd(out.get(), buf.data(), *n); !w) {
          return fail(ZarvyErrorCode::IoError, "write buf to local archive file failed! file=" + path.string() + ", " + w.error().msg());
        }
        // This block's share of the compressed size, multiplied in 128 bits so that it cannot
        // overflow. With csize 1000 and usize 200000, three full blocks give 327 each and the last
        // 3392 bytes give 16, in all 997; the missing 3 are added after the close.
        uint64_t amount = static_cast<uint64_t>(static_cast<unsigned __int128>(csize) * *n / usize);
        if (amount > csize) amount = csize;
        // Keeps reported at or below csize even if the entry yields more than usize bytes, so
        // csize - reported cannot wrap.
        if (amount > csize - reported) amount = csize - reported;
        reported += amount;
        progress.update_current_file_progress(amount);
      }
      VESK_TRY(abort.check_aborted());
      // Closed by hand to see the error; release() first keeps the destructor from closing it
      // again.
      if (::close(out.release()) != 0) {
        return fail(ZarvyErrorCode::IoError, "flush to local archive file failed! file=" + path.string() + ", " + errno_text(errno));
      }
      // What the integer shares dropped, so the entry ends at its compressed size.
      progress.update_current_file_progress(csize - reported);
      return {};
    }();
    progress.finish_current_file();
    VESK_TRY(std::move(extracted));
  }
  return {};
}

}  // namespace vesk_backup
