/*
 * Reads zip archives from a file or from memory and unpacks them under size, ratio and bounds
 * limits. Opening builds a ZipSource, and load() finds the end record, locates the central
 * directory and turns it into the entry list. open_entry then checks one entry against its local
 * header and returns a reader that decompresses in steps and verifies size and CRC-32 at the end.
 * read_all and extract_entry drain such a reader, and extract_to judges all names before it writes
 * anything. Offsets stored in the archive are relative to base_offset_, which is non-zero when
 * bytes precede the archive.
 */
#include "vesk_util/zip/zip_archive.h"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "vesk_base/base/log.h"
#include "vesk_base/base/unique_fd.h"

namespace vesk_util {
namespace {

constexpr std::string_view kTarget = "vesk_util::zip::zip_archive";

// Record signatures as little-endian numbers: 0x04034b50 is stored as the bytes 50 4b 03 04, which
// begin with "PK".
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
// Sizes of the fixed part of each record; names, extra fields and comments follow it and are
// counted separately.
constexpr size_t kEndSize = 22;
constexpr size_t kEnd64LocatorSize = 20;
constexpr size_t kEnd64Size = 56;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
// Upper bound on the compressed bytes fetched from a file at a time; memory sources are not
// chunked.
constexpr size_t kInputChunk = 256 * 1024;

ZarvyError zip_error(std::string_view text) {
  return vesk_base::error_from_library(vesk_base::ZarvyOriginError::Kind::ZipError, text);
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  // Each byte is widened to uint32_t before the shift. As a plain int, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint64_t le64(const uint8_t* p) { return uint64_t{le32(p)} | (uint64_t{le32(p + 4)} << 32); }

// Uses pread, which leaves the descriptor's file position alone, so several readers can share one
// source without disturbing each other.
class FileSource final : public ZipSource {
 public:
  FileSource(vesk_base::UniqueFd fd, uint64_t size) : fd_(std::move(fd)), size_(size) {}
  uint64_t size() const override { return size_; }
  ZarvyResult<void> read_at(uint64_t offset, std::span<uint8_t> out) const override {
    // pread may return fewer bytes than asked, so the loop goes on until out is full; success
    // means that every byte was filled.
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::pread(fd_.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return vesk_base::error_from_errno(errno, "read zip archive");
      }
      // size_ was recorded at open time, so a file that shrank afterwards ends up here.
      if (n == 0) return ZarvyError(vesk_base::ZarvyErrorCode::UnexpectedEof, "zip archive shorter than its size");
      done += static_cast<size_t>(n);
    }
    return {};
  }

 private:
  vesk_base::UniqueFd fd_;
  uint64_t size_;
};

class MemorySource final : public ZipSource {
 public:
  // view_ covers owned_, which works because owned_ is declared first and therefore initialised
  // first. Keep that order, and do not copy the object: the copy's view would still point at the
  // original's bytes.
  explicit MemorySource(std::vector<uint8_t> owned) : owned_(std::move(owned)), view_(owned_) {}
  // Borrows the bytes: the caller must keep them alive as long as the source is in use.
  explicit MemorySource(std::span<const uint8_t> view) : view_(view) {}
  uint64_t size() const override { return view_.size(); }
  ZarvyResult<void> read_at(uint64_t offset, std::span<uint8_t> out) const override {
    // The length is compared with what remains after offset, because offset + out.size() could
    // overflow.
    if (offset > view_.size() || out.size() > view_.size() - offset) {
      return ZarvyError(vesk_base::ZarvyErrorCode::UnexpectedEof, "read past the end of the zip archive");
    }
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!out.empty()) std::memcpy(out.data(), view_.data() + offset, out.size());
    return {};
  }
  std::span<const uint8_t> memory() const override { return view_; }

 private:
  std::vector<uint8_t> owned_;
  std::span<const uint8_t> view_;
};

// Reads [offset, offset + len) from the source: a view when it is memory, else into `buf`.
ZarvyResult<std::span<const uint8_t>> read_span(const ZipSource& src, uint64_t offset, size_t len,
                                                std::vector<uint8_t>& buf) {
  if (offset > src.size() || len > src.size() - offset) return zip_error("read past the end of the archive");
  // A view into memory leaves buf untouched. Otherwise the result points into buf, so it becomes
  // invalid when buf is resized or destroyed.
  if (auto mem = src.memory(); !mem.empty()) return mem.subspan(offset, len);
  buf.resize(len);
  VESK_TRY(src.read_at(offset, buf));
  return std::span<const uint8_t>(buf);
}

bool ratio_ok(const ZipEntry& e, const ZipLimits& limits) {
  if (limits.max_ratio == 0 || e.uncompressed_size <= limits.ratio_floor) return true;
  // Dividing avoids the overflow that multiplying compressed_size could cause. Integer division
  // rounds down in the entry's favour: with max_ratio 100 and 10000 compressed bytes, 1000099
  // passes (10000) and 1000100 is refused (10001), provided both are above ratio_floor.
  return e.uncompressed_size / limits.max_ratio <= e.compressed_size;
}

}  // namespace

// Continues a running checksum: start with 0 and pass the previous result for each further piece.
uint32_t zip_crc32(uint32_t crc, std::span<const uint8_t> bytes) {
  return static_cast<uint32_t>(::crc32_z(crc, bytes.data(), bytes.size()));
}

std::optional<uint32_t> ZipEntry::unix_mode() const {
  // The high byte names the system that made the entry; 3 is Unix and 19 is macOS. Their mode sits
  // in the upper 16 bits of the attributes: 0x81A40000 gives 0x81A4, octal 100644, a regular file
  // with permissions 644.
  uint8_t host = static_cast<uint8_t>(version_made_by >> 8);
  uint32_t mode = external_attrs >> 16;
  if ((host == 3 || host == 19) && mode != 0) return mode;
  return std::nullopt;
}

bool ZipEntry::is_dir() const {
  // The name decides first, so a trailing slash or backslash makes a folder whatever the mode
  // says. Then comes the Unix type, and last the DOS folder bit 0x10, which counts only for host
  // 0.
  if (!name.empty() && (name.back() == '/' || name.back() == '\\')) return true;
  if (auto m = unix_mode(); m && (*m & S_IFMT) == S_IFDIR) return true;
  return (version_made_by >> 8) == 0 && (external_attrs & 0x10) != 0;
}

bool ZipEntry::is_special() const {
  auto m = unix_mode();
  if (!m) return false;
  uint32_t type = *m & S_IFMT;
  // True for links, devices, FIFOs and sockets. A mode without type bits is treated as an ordinary
  // entry.
  return type != 0 && type != S_IFREG && type != S_IFDIR;
}

// ---- the entry reader ----

class ZipEntryReader::Impl {
 public:
  // Shares ownership of the source, so a reader can outlive the ZipArchive that opened it. The
  // caller must have checked that the compressed data starting at data_offset lies inside the
  // archive, as open_entry does.
  Impl(std::shared_ptr<const ZipSource> src, const ZipEntry& e, uint64_t data_offset)
      : src_(std::move(src)), method_(e.method), crc_expected_(e.crc32), size_(e.uncompressed_size),
        in_pos_(data_offset), in_left_(e.compressed_size) {}
  ~Impl() {
    // started_ is set only after a successful init, so a decoder that failed to start is not torn
    // down.
    if (method_ == zip_method::kDeflate && started_) ::inflateEnd(&zs_);
    if (method_ == zip_method::kBzip2 && started_) ::BZ2_bzDecompressEnd(&bz_);
    if (zd_ != nullptr) ::ZSTD_freeDStream(zd_);
  }

  ZarvyResult<void> start() {
    switch (method_) {
      case zip_method::kStored:
        // Stored data is copied as it is, so both sizes must agree; step() relies on this when it
        // counts down in_left_.
        if (in_left_ != size_) return zip_error("stored entry with different compressed and uncompressed sizes");
        break;
      case zip_method::kDeflate:
        std::memset(&zs_, 0, sizeof zs_);
        // Negative window bits select raw deflate: zip entries carry no zlib header or trailer.
        if (::inflateInit2(&zs_, -MAX_WBITS) != Z_OK) return zip_error("inflate init failed");
        started_ = true;
        break;
      case zip_method::kBzip2:
        std::memset(&bz_, 0, sizeof bz_);
        if (::BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK) return zip_error("bzip2 init failed");
        started_ = true;
        break;
      case zip_method::kZstd:
        zd_ = ::ZSTD_createDStream();
        // When init fails after the stream was created, zd_ stays set and the destructor frees it.
        if (zd_ == nullptr || ZSTD_isError(::ZSTD_initDStream(zd_))) return zip_error("zstd init failed");
        break;
      default:
        return zip_error("unsupported compression method " + std::to_string(method_));
    }
    return {};
  }

  // Returns 0 at the end of the entry, after finish() has verified length and checksum. A caller
  // must therefore read until 0 before relying on the data. An empty out also returns 0, but
  // proves nothing.
  ZarvyResult<size_t> read(std::span<uint8_t> out) {
    // The first error sticks: later calls repeat it instead of running a decoder whose state is no
    // longer usable.
    if (error_) return *error_;
    if (done_ || out.empty()) return size_t{0};
    auto r = read_inner(out);
    if (!r) error_ = r.error();
    return r;
  }

  uint64_t produced() const { return produced_; }

 private:
  ZarvyResult<size_t> read_inner(std::span<uint8_t> out) {
    size_t n = 0;
    // A decoder may consume input without producing output yet. Returning 0 then would look like
    // the end of the entry, so stepping continues until there are bytes, an end or an error.
    while (n == 0) {
      // Stored data has no end marker, so its end is known from the size alone.
      if (stream_end_ || (method_ == zip_method::kStored && produced_ == size_)) return finish();
      VESK_TRY(n, step(out));
    }
    // produced_ never exceeds size_, so the subtraction cannot wrap. When this fails, out already
    // holds bytes that the caller must discard.
    if (n > size_ - produced_) return zip_error("entry data longer than its declared size");
    crc_ = zip_crc32(crc_, out.first(n));
    produced_ += n;
    return n;
  }

  ZarvyResult<size_t> finish() {
    // A compressed stream can end properly and still deliver fewer bytes than the directory
    // declared.
    if (produced_ != size_) return zip_error("entry data shorter than its declared size");
    if (crc_ != crc_expected_) return zip_error("entry CRC-32 mismatch");
    done_ = true;
    return size_t{0};
  }

  // Makes the next compressed bytes available in [next_, next_ + avail_).
  ZarvyResult<void> refill() {
    // Fetches only when the previous input is used up, because reading again overwrites inbuf_,
    // into which next_ points.
    if (avail_ != 0 || in_left_ == 0) return {};
    // A memory source hands over all remaining input as one view. From a file, 600 KiB of
    // compressed data arrives as 256, 256 and 88 KiB.
    size_t len = static_cast<size_t>(std::min<uint64_t>(in_left_, src_->memory().empty() ? kInputChunk : in_left_));
    VESK_TRY(std::span<const uint8_t> s, read_span(*src_, in_pos_, len, inbuf_));
    next_ = s.data();
    avail_ = s.size();
    in_pos_ += len;
    in_left_ -= len;
    return {};
  }

  // Does one round of decoding into out. A result of 0 is not the end of the entry; that is
  // signalled through stream_end_.
  ZarvyResult<size_t> step(std::span<uint8_t> out) {
    if (method_ == zip_method::kStored) {
      // Stored bytes go straight into out without passing through inbuf_, limited to what the
      // entry still has.
      size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), size_ - produced_));
      VESK_TRY(src_->read_at(in_pos_, out.first(n)));
      in_pos_ += n;
      in_left_ -= n;
      return n;
    }
    VESK_TRY(refill());
    // Taken before decoding: true means the decoder is about to run with no input at all and can
    // at most flush what it still holds.
    bool input_exhausted = avail_ == 0 && in_left_ == 0;
    size_t avail_before = avail_;
    size_t produced = 0;
    if (method_ == zip_method::kDeflate) {
      // zlib counts in 32 bits, so larger buffers are offered in part; the next step continues
      // from the advanced pointers.
      size_t cap = std::min<size_t>(out.size(), UINT32_MAX);
      size_t feed = std::min<size_t>(avail_, UINT32_MAX);
      // zlib's field is not const by default, but inflate does not write to its input.
      zs_.next_in = const_cast<Bytef*>(next_);
      zs_.avail_in = static_cast<uInt>(feed);
      zs_.next_out = out.data();
      zs_.avail_out = static_cast<uInt>(cap);
      int rc = ::inflate(&zs_, Z_NO_FLUSH);
      // What was fed minus what is left gives the bytes consumed: feeding 1000 with 200 left over
      // advances next_ by 800.
      size_t used = feed - zs_.avail_in;
      next_ += used;
      avail_ -= used;
      produced = cap - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        stream_end_ = true;
      } else if (rc == Z_BUF_ERROR) {
        // Z_BUF_ERROR just means that no progress was possible, which is fatal only when no input
        // is left to offer.
        if (produced == 0 && input_exhausted) return zip_error("deflate data truncated");
      } else if (rc != Z_OK) {
        // zlib may leave msg null, hence the fallback text. A request for a preset dictionary also
        // ends here.
        return zip_error(std::string("deflate data corrupt: ") + (zs_.msg != nullptr ? zs_.msg : "error"));
      }
    } else if (method_ == zip_method::kBzip2) {
      size_t cap = std::min<size_t>(out.size(), UINT32_MAX);
      size_t feed = std::min<size_t>(avail_, UINT32_MAX);
      bz_.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(next_));
      bz_.avail_in = static_cast<unsigned>(feed);
      bz_.next_out = reinterpret_cast<char*>(out.data());
      bz_.avail_out = static_cast<unsigned>(cap);
      int rc = ::BZ2_bzDecompress(&bz_);
      size_t used = feed - bz_.avail_in;
      next_ += used;
      avail_ -= used;
      produced = cap - bz_.avail_out;
      if (rc == BZ_STREAM_END) {
        stream_end_ = true;
      } else if (rc != BZ_OK) {
        // bzip2 reports BZ_OK even when it runs out of input, so truncation is caught by the
        // common check after the branches.
        return zip_error("bzip2 data corrupt: " + std::to_string(rc));
      }
    } else {
      ZSTD_inBuffer in{next_, avail_, 0};
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      size_t rc = ::ZSTD_decompressStream(zd_, &o, &in);
      // The return value is an error code, 0 for a finished and fully flushed frame, or a hint for
      // the next input size; it must be tested with ZSTD_isError first.
      if (ZSTD_isError(rc)) return zip_error(std::string("zstd data corrupt: ") + ::ZSTD_getErrorName(rc));
      next_ += in.pos;
      avail_ -= in.pos;
      produced = o.pos;
      // A frame ended and flushed with no input left: the entry is complete (later frames, if
      // any, simply follow in the input).
      if (rc == 0 && avail_ == 0 && in_left_ == 0) stream_end_ = true;
    }
    // No input was available, none was consumed and nothing came out, so another step would change
    // nothing. Without this check read_inner would loop forever on a truncated bzip2 or zstd
    // entry.
    if (!stream_end_ && produced == 0 && avail_ == avail_before && input_exhausted) {
      return zip_error("compressed data truncated");
    }
    return produced;
  }

  std::shared_ptr<const ZipSource> src_;
  uint16_t method_;
  uint32_t crc_expected_;
  uint64_t size_;
  // Archive offset of the next compressed byte to fetch. Together with in_left_ it describes input
  // not yet fetched; bytes waiting at next_ are no longer counted in either.
  uint64_t in_pos_;
  uint64_t in_left_;
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
  bool started_ = false;
  bool stream_end_ = false;
  bool done_ = false;
  std::optional<ZarvyError> error_;
  std::vector<uint8_t> inbuf_;
  const uint8_t* next_ = nullptr;
  size_t avail_ = 0;
  // zlib and bzip2 keep a pointer back to their stream struct, so these must not change address
  // after init. Impl is therefore held by unique_ptr, and moving a ZipEntryReader leaves it in
  // place.
  z_stream zs_{};
  bz_stream bz_{};
  ZSTD_DStream* zd_ = nullptr;
};

ZipEntryReader::ZipEntryReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The special members are defaulted here, after Impl, because unique_ptr needs the complete type
// to destroy it.
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;
// impl_ is null after a move, so a moved-from reader must not be read.
ZarvyResult<size_t> ZipEntryReader::read(std::span<uint8_t> out) { return impl_->read(out); }
uint64_t ZipEntryReader::produced() const { return impl_->produced(); }

// ---- opening ----

ZarvyResult<ZipArchive> ZipArchive::open_file(const std::filesystem::path& path, const ZipLimits& limits) {
  // Without blocking, so that a FIFO is refused below instead of waiting for a writer.
  vesk_base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return vesk_base::error_from_errno(errno, "open zip archive " + path.string());
  struct stat st {};
  // Examines the opened descriptor rather than the path, so the type and size belong to the very
  // file that will be read.
  if (::fstat(fd.get(), &st) != 0) return vesk_base::error_from_errno(errno, "stat zip archive " + path.string());
  if (!S_ISREG(st.st_mode)) return zip_error("not a regular file: " + path.string());
  return open_source(std::make_shared<FileSource>(std::move(fd), static_cast<uint64_t>(st.st_size)), limits);
}

ZarvyResult<ZipArchive> ZipArchive::open_memory(std::vector<uint8_t> bytes, const ZipLimits& limits) {
  return open_source(std::make_shared<MemorySource>(std::move(bytes)), limits);
}

// Nothing is copied: the bytes must outlive the archive and also its entry readers, which share
// the source.
ZarvyResult<ZipArchive> ZipArchive::open_memory_view(std::span<const uint8_t> bytes, const ZipLimits& limits) {
  return open_source(std::make_shared<MemorySource>(bytes), limits);
}

ZarvyResult<ZipArchive> ZipArchive::open_source(std::shared_ptr<const ZipSource> source, const ZipLimits& limits) {
  ZipArchive zip;
  zip.source_ = std::move(source);
  zip.limits_ = limits;
  // The archive is returned only after the directory has loaded; on error the half-filled object
  // is dropped.
  VESK_TRY(zip.load());
  return zip;
}

ZarvyResult<void> ZipArchive::load() {
  const ZipSource& src = *source_;
  const uint64_t size = src.size();
  if (size < kEndSize) return zip_error("not a zip archive: too short");

  // The end record sits in the last 22 bytes plus at most a 65535-byte comment. Prefer the
  // record whose comment runs exactly to the end of the file.
  size_t tail_len = static_cast<size_t>(std::min<uint64_t>(size, kEndSize + 0xFFFF));
  std::vector<uint8_t> tail_buf;
  VESK_TRY(std::span<const uint8_t> tail, read_span(src, size - tail_len, tail_len, tail_buf));
  std::optional<size_t> end_pos;
  // Walks backwards from the last position where a full record fits. With a tail of 100 bytes, i
  // runs from 78 down to 0.
  for (size_t i = tail_len - kEndSize + 1; i-- > 0;) {
    if (le32(&tail[i]) != kEndSig) continue;
    size_t clen = le16(&tail[i + 20]);
    if (i + kEndSize + clen == tail_len) {
      end_pos = i;
      break;
    }
    // Fallback for files with bytes after the comment: the fitting candidate nearest the end is
    // kept while the search for an exact one goes on.
    if (!end_pos && i + kEndSize + clen <= tail_len) end_pos = i;
  }
  if (!end_pos) return zip_error("not a zip archive: no end of central directory");
  const uint8_t* e = &tail[*end_pos];
  if (limits_.exact_bounds && *end_pos + kEndSize + le16(e + 20) != tail_len) {
    return zip_error("not a zip archive: the end of central directory does not end the file");
  }
  // Turns the position in the tail into a file offset. For 100000 bytes the tail starts at 34443,
  // so end_pos 65535 gives 99978, exactly 22 bytes before the end.
  const uint64_t end_offset = size - tail_len + *end_pos;
  uint64_t disk = le16(e + 4), cd_disk = le16(e + 6);
  uint64_t count = le16(e + 10);
  uint64_t cd_size = le32(e + 12);
  uint64_t cd_offset = le32(e + 16);
  size_t clen = le16(e + 20);
  comment_.assign(reinterpret_cast<const char*>(e + kEndSize),
                  std::min<size_t>(clen, tail_len - *end_pos - kEndSize));
  uint64_t cd_end = end_offset;  // where the central directory must end

  // The zip64 locator, if there is one, directly precedes the end record. Its signature alone
  // switches to the 64-bit values, whatever the 16- and 32-bit fields held.
  if (end_offset >= kEnd64LocatorSize) {
    std::vector<uint8_t> lb;
    VESK_TRY(std::span<const uint8_t> loc, read_span(src, end_offset - kEnd64LocatorSize, kEnd64LocatorSize, lb));
    if (le32(loc.data()) == kEnd64LocatorSig) {
      uint64_t rec_offset = le64(loc.data() + 8);
      uint64_t expected = end_offset - kEnd64LocatorSize;
      if (expected < kEnd64Size) return zip_error("zip64 end record outside the archive");
      // With the end record at 1000, the locator starts at 980 and the 56-byte record is expected
      // at 924.
      expected -= kEnd64Size;
      // The record normally sits right before the locator; its recorded offset differs when
      // bytes were prepended to the archive.
      std::vector<uint8_t> rb;
      VESK_TRY(std::span<const uint8_t> rec, read_span(src, expected, kEnd64Size, rb));
      if (le32(rec.data()) != kEnd64Sig) {
        if (rec_offset > size || size - rec_offset < kEnd64Size) return zip_error("zip64 end record outside the archive");
        VESK_TRY(rec, read_span(src, rec_offset, kEnd64Size, rb));
        if (le32(rec.data()) != kEnd64Sig) return zip_error("zip64 end record missing");
        // cd_end is taken from expected below, so it must name the place where the record was
        // really found.
        expected = rec_offset;
      }
      disk = le32(rec.data() + 16);
      cd_disk = le32(rec.data() + 20);
      count = le64(rec.data() + 32);
      cd_size = le64(rec.data() + 40);
      cd_offset = le64(rec.data() + 48);
      cd_end = expected;
    }
  }
  if (disk != 0 || cd_disk != 0) return zip_error("multi-disk archives are not supported");
  // cd_size is tested first so that the subtraction in the second test cannot wrap.
  if (cd_size > cd_end || cd_offset > cd_end - cd_size) {
    return zip_error("central directory outside the archive");
  }
  // The directory must end at cd_end, so any surplus is data placed before the archive. With
  // cd_end 10512, cd_size 500 and cd_offset 9500, the base is 512.
  base_offset_ = cd_end - cd_size - cd_offset;
  if (limits_.exact_bounds && base_offset_ != 0) {
    return zip_error("central directory not where the end of central directory says");
  }
  cd_start_ = base_offset_ + cd_offset;
  // A record takes at least 46 bytes, so a 460-byte directory can hold at most 10. Testing this
  // here keeps a false count from driving the reserve below.
  if (count > cd_size / kCentralSize) return zip_error("central directory shorter than its entry count");
  if (count > limits_.max_entries) {
    return zip_error("too many entries: " + std::to_string(count) + " > " + std::to_string(limits_.max_entries));
  }

  std::vector<uint8_t> cd_buf;
  VESK_TRY(std::span<const uint8_t> cd, read_span(src, base_offset_ + cd_offset, static_cast<size_t>(cd_size), cd_buf));
  entries_.reserve(static_cast<size_t>(count));
  size_t p = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // p never passes cd.size(), because each record's full length is checked before p advances;
    // the subtraction therefore cannot wrap.
    if (cd.size() - p < kCentralSize || le32(&cd[p]) != kCentralSig) {
      return zip_error("bad central directory record " + std::to_string(i));
    }
    const uint8_t* r = &cd[p];
    size_t nlen = le16(r + 28), elen = le16(r + 30), mlen = le16(r + 32);
    // The three lengths are 16-bit values added as size_t, so the sum cannot overflow.
    if (cd.size() - p - kCentralSize < nlen + elen + mlen) {
      return zip_error("central directory record " + std::to_string(i) + " overruns the directory");
    }
    ZipEntry en;
    en.version_made_by = le16(r + 4);
    en.flags = le16(r + 8);
    en.method = le16(r + 10);
    en.dos_time = le16(r + 12);
    en.dos_date = le16(r + 14);
    en.crc32 = le32(r + 16);
    en.compressed_size = le32(r + 20);
    en.uncompressed_size = le32(r + 24);
    uint16_t disk_start = le16(r + 34);
    en.internal_attrs = le16(r + 36);
    en.external_attrs = le32(r + 38);
    en.local_header_offset = le32(r + 42);
    const char* v = reinterpret_cast<const char*>(r + kCentralSize);
    en.name.assign(v, nlen);
    en.extra.assign(v + nlen, elen);
    en.comment.assign(v + nlen + elen, mlen);
    p += kCentralSize + nlen + elen + mlen;

    // A field with all bits set is a marker: its real value is in the zip64 extra record.
    bool need_u = en.uncompressed_size == 0xFFFFFFFF, need_c = en.compressed_size == 0xFFFFFFFF;
    bool need_o = en.local_header_offset == 0xFFFFFFFF, need_d = disk_start == 0xFFFF;
    if (need_u || need_c || need_o || need_d) {
      bool found = false;
      const auto* x = reinterpret_cast<const uint8_t*>(en.extra.data());
      size_t q = 0;
      // Records that overrun the field end the walk: the field stays reported as stored.
      while (!found && en.extra.size() - q >= 4) {
        uint16_t id = le16(x + q), len = le16(x + q + 2);
        if (en.extra.size() - q - 4 < len) break;
        if (id == 0x0001) {
          // The zip64 record holds only the fields that were marked, so the length depends on
          // them: both sizes marked need 16 bytes, sizes and offset 24.
          size_t need = 8 * (need_u + need_c + need_o) + 4 * need_d;
          if (len >= need) {
            const uint8_t* f = x + q + 4;
            // The order is fixed: uncompressed size, compressed size, offset, disk. f advances
            // only past fields that are present, so with just the first and the offset marked, the
            // offset is read at byte 8.
            if (need_u) en.uncompressed_size = le64(f), f += 8;
            if (need_c) en.compressed_size = le64(f), f += 8;
            if (need_o) en.local_header_offset = le64(f), f += 8;
            if (need_d) disk_start = static_cast<uint16_t>(le32(f) != 0 ? 1 : 0);
            found = true;
          }
        }
        q += 4 + len;
      }
      // The archive still opens and lists the entry, but open_entry refuses it and its marker
      // values stay out of the total.
      if (!found) en.sizes_known = false;
    }
    if (en.sizes_known) {
      total_uncompressed_ += en.uncompressed_size;
      // The single size is tested as well because the sum can wrap: with a limit of 1000, a total
      // of 100 plus a size of 2^64 - 50 gives 50, which the second test alone would accept.
      if (en.uncompressed_size > limits_.max_total_size || total_uncompressed_ > limits_.max_total_size) {
        return zip_error("archive too large: declared uncompressed size over " +
                         std::to_string(limits_.max_total_size) + " bytes");
      }
    }
    entries_.push_back(std::move(en));
  }
  by_name_.reserve(entries_.size());
  // Names are indexed exactly as stored, so find() needs the raw archive name, including any
  // trailing slash.
  for (size_t i = 0; i < entries_.size(); ++i) by_name_.emplace(entries_[i].name, i);
  return {};
}

std::optional<size_t> ZipArchive::find(std::string_view raw_name) const {
  auto it = by_name_.find(raw_name);
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

ZarvyResult<ZipEntryReader> ZipArchive::open_entry(size_t index) const {
  if (index >= entries_.size()) return zip_error("no entry " + std::to_string(index));
  const ZipEntry& e = entries_[index];
  if (e.is_encrypted()) return zip_error("encrypted entry: " + e.name);
  if (!e.sizes_known) return zip_error("entry lacks its zip64 sizes: " + e.name);
  if (e.method != zip_method::kStored && e.method != zip_method::kDeflate && e.method != zip_method::kBzip2 &&
      e.method != zip_method::kZstd) {
    return zip_error("unsupported compression method " + std::to_string(e.method) + ": " + e.name);
  }
  if (!ratio_ok(e, limits_)) {
    return zip_error("compression ratio over " + std::to_string(limits_.max_ratio) + ": " + e.name);
  }
  // Entry data lies between its local header and the central directory.
  uint64_t lh = base_offset_ + e.local_header_offset;
  std::vector<uint8_t> buf;
  VESK_TRY(std::span<const uint8_t> h, read_span(*source_, lh, kLocalSize, buf));
  if (le32(h.data()) != kLocalSig) return zip_error("bad local header: " + e.name);
  // The name and extra lengths come from the local header, as they may differ from the central
  // record. With the header at 0, a 5-byte name and 28 extra bytes, data starts at 63.
  uint64_t data = lh + kLocalSize + le16(h.data() + 26) + le16(h.data() + 28);
  // The compressed size is the central directory's; the data must end at or before the directory
  // begins.
  if (data > cd_start_ || e.compressed_size > cd_start_ - data) {
    return zip_error("entry data outside the archive: " + e.name);
  }
  auto impl = std::make_unique<ZipEntryReader::Impl>(source_, e, data);
  // start() can fail, so the reader is handed out only once its decoder is ready.
  VESK_TRY(impl->start());
  return ZipEntryReader(std::move(impl));
}

ZarvyResult<std::string> ZipArchive::read_all(size_t index) const {
  VESK_TRY(ZipEntryReader r, open_entry(index));
  // The spare byte keeps the span non-empty after all declared bytes have arrived. For a 5-byte
  // entry, the read after the fifth byte still has room for one, so it reaches finish() and checks
  // the CRC; an empty span would return 0 unchecked.
  std::string out(static_cast<size_t>(entries_[index].uncompressed_size) + 1, '\0');
  size_t filled = 0;
  for (;;) {
    VESK_TRY(size_t n, r.read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + filled, out.size() - filled)));
    if (n == 0) break;
    filled += n;
    if (filled == out.size()) return zip_error("entry data longer than its declared size");
  }
  out.resize(filled);
  return out;
}

namespace {

ZarvyResult<void> write_all(int fd, const uint8_t* p, size_t n, const std::filesystem::path& dest) {
  // write may accept only part of the data, so the pointer and count advance until nothing is
  // left.
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return vesk_base::error_from_errno(errno, "write " + dest.string());
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace

ZarvyResult<uint64_t> ZipArchive::extract_entry(size_t index, const std::filesystem::path& dest,
                                                std::optional<mode_t> mode) const {
  // Opened before the destination is created, so a refused entry leaves an existing file at dest
  // untouched.
  VESK_TRY(ZipEntryReader r, open_entry(index));
  // O_NOFOLLOW makes the open fail if dest itself is a symbolic link; links in parent folders are
  // still followed. An existing file is truncated, and the umask applies to 0666.
  vesk_base::UniqueFd fd(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) return vesk_base::error_from_errno(errno, "create " + dest.string());
  // Closes and removes the partial output. A file that existed before has already been truncated,
  // so it is removed as well.
  auto fail = [&](ZarvyError err) -> ZarvyError {
    fd.reset();
    ::unlink(dest.c_str());
    return err;
  };
  const uint64_t declared = entries_[index].uncompressed_size;
  // One byte of room past the declared size, so an over-long entry is caught in one read.
  size_t cap = static_cast<size_t>(std::clamp<uint64_t>(declared + 1, 4096, 1 << 20));
  std::unique_ptr<uint8_t[]> buf(new uint8_t[cap]);
  uint64_t written = 0;
  for (;;) {
    auto n = r.read(std::span<uint8_t>(buf.get(), cap));
    if (!n) return fail(std::move(n).error());
    if (*n == 0) break;
    if (auto w = write_all(fd.get(), buf.get(), *n, dest); !w) return fail(std::move(w).error());
    written += *n;
  }
  // Set explicitly because the mode given to open is reduced by the umask; the mask 0777 drops
  // set-user-id, set-group-id and sticky bits.
  if (mode && ::fchmod(fd.get(), *mode & 0777) != 0) {
    return fail(vesk_base::error_from_errno(errno, "chmod " + dest.string()));
  }
  // Some file systems report a failed write only at close. errno is saved because unlink may
  // change it.
  if (fd.close() != 0) {
    int err = errno;
    ::unlink(dest.c_str());
    return vesk_base::error_from_errno(err, "close " + dest.string());
  }
  return written;
}

namespace {

// Creates `rel`'s folders below `root` one component at a time, refusing any component that
// exists as something other than a folder (a link above all). `made` caches folders already
// made or checked.
ZarvyResult<void> make_dirs(const std::filesystem::path& root, const std::filesystem::path& rel,
                            std::unordered_set<std::string>& made) {
  std::filesystem::path cur = root;
  for (const auto& comp : rel) {
    cur /= comp;
    // Folders shared by many entries cost one mkdir per call to extract_to, not one per entry.
    if (made.count(cur.native())) continue;
    if (::mkdir(cur.c_str(), 0777) != 0) {
      int err = errno;
      struct stat st {};
      // lstat does not follow links, so a link to a folder is refused too. If lstat itself fails,
      // the saved mkdir error is reported.
      if (err != EEXIST || ::lstat(cur.c_str(), &st) != 0) {
        return vesk_base::error_from_errno(err, "create dir " + cur.string());
      }
      if (!S_ISDIR(st.st_mode)) {
        return ZarvyError(vesk_base::ZarvyErrorCode::AlreadyExists, "exists but not a folder: " + cur.string());
      }
    }
    made.insert(cur.native());
  }
  return {};
}

}  // namespace

ZarvyResult<ZipExtractStats> ZipArchive::extract_to(const std::filesystem::path& dest, const ZipNamePolicy& policy,
                                                    const ZipExtractOptions& options) const {
  // Every name and every entry is judged before the first byte is written.
  std::vector<std::optional<std::filesystem::path>> rels(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    const ZipEntry& e = entries_[i];
    VESK_TRY(auto rel, policy(e.name));
    if (rel) {
      // Collapses inner "..": "a/../b" becomes "b", while "a/../../x" becomes "../x" and is
      // refused by the check below.
      std::filesystem::path norm = rel->lexically_normal();
      if (norm.is_absolute() || norm.empty() || *norm.begin() == "..") {
        return ZarvyError(vesk_base::ZarvyErrorCode::InvalidData, "zip entry name escapes the destination: " + e.name);
      }
      if (norm == ".") norm.clear();
      if (!norm.empty() && !norm.has_filename()) norm = norm.parent_path();  // "a/" names a
      // A name that stands for the destination itself, such as "." or "a/..", leaves no path, and
      // the entry is counted as skipped.
      if (norm.empty()) rel.reset(); else rel = std::move(norm);
    }
    // Folders, links and devices have no data to unpack, so the checks on sizes and encryption do
    // not apply to them.
    if (!rel || e.is_dir() || e.is_special()) {
      rels[i] = std::move(rel);
      continue;
    }
    // Fail early on what open_entry would refuse, before anything is written.
    if (e.is_encrypted()) return zip_error("encrypted entry: " + e.name);
    if (!e.sizes_known) return zip_error("entry lacks its zip64 sizes: " + e.name);
    if (!ratio_ok(e, limits_)) {
      return zip_error("compression ratio over " + std::to_string(limits_.max_ratio) + ": " + e.name);
    }
    rels[i] = std::move(rel);
  }

  std::error_code ec;
  // From here on the disk changes. A later error ends the run, but files already unpacked stay in
  // place.
  std::filesystem::create_directories(dest, ec);
  if (ec) return vesk_base::error_from_errno(ec.value(), "create dir " + dest.string());
  if (options.check_free_space) {
    struct statvfs vfs {};
    // If the free space cannot be determined, the check is passed over and unpacking goes ahead.
    if (::statvfs(dest.c_str(), &vfs) == 0) {
      uint64_t free_bytes = uint64_t{vfs.f_bavail} * vfs.f_frsize;
      // The total covers all entries with known sizes, including those that will be skipped, so
      // the estimate can be too high.
      if (total_uncompressed_ > free_bytes) {
        return ZarvyError(vesk_base::ZarvyErrorCode::OutOfLimit,
                          "not enough free space to unpack: need " + std::to_string(total_uncompressed_) +
                              " bytes, have " + std::to_string(free_bytes) + " in " + dest.string());
      }
    }
  }

  ZipExtractStats stats;
  std::unordered_set<std::string> made;
  std::vector<std::pair<std::filesystem::path, mode_t>> dir_modes;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const ZipEntry& e = entries_[i];
    if (!rels[i]) {
      ++stats.skipped;
      continue;
    }
    const std::filesystem::path& rel = *rels[i];
    std::filesystem::path out = dest / rel;
    // Tested before is_dir, so a link whose name ends in a slash is skipped rather than made into
    // a folder. The on_entry callback does not see it.
    if (e.is_special()) {
      VESK_LOG_WARN(kTarget, "zip entry is a link or device, skipped: {}", e.name);
      ++stats.skipped;
      continue;
    }
    // An error from the callback stops the extraction before this entry is written.
    if (options.on_entry) VESK_TRY(options.on_entry(i, out));
    auto mode = e.unix_mode();
    if (e.is_dir()) {
      VESK_TRY(make_dirs(dest, rel, made));
      // Only noted here and applied after the loop. Permissions of 0 count as not recorded, so the
      // folder keeps its default mode.
      if (options.apply_modes && mode && (*mode & 0777) != 0) dir_modes.emplace_back(out, *mode & 0777);
      ++stats.dirs;
      continue;
    }
    // Archives may omit folder entries, so the parents of each file are created on demand.
    if (rel.has_parent_path()) VESK_TRY(make_dirs(dest, rel.parent_path(), made));
    std::optional<mode_t> file_mode;
    if (options.apply_modes && mode && (*mode & 0777) != 0) file_mode = *mode & 0777;
    VESK_TRY(uint64_t n, extract_entry(i, out, file_mode));
    stats.bytes += n;
    ++stats.files;
  }
  // Folder modes last, deepest first, so a read-only folder does not stop its own filling.
  for (auto it = dir_modes.rbegin(); it != dir_modes.rend(); ++it) {
    if (::chmod(it->first.c_str(), it->second) != 0) {
      return vesk_base::error_from_errno(errno, "chmod " + it->first.string());
    }
  }
  return stats;
}

// ---- name policies ----

ZarvyResult<std::optional<std::filesystem::path>> zip_safe_name(std::string_view raw) {
  // Cuts the name at the first NUL; without one, find returns npos and the whole name is kept.
  raw = raw.substr(0, raw.find('\0'));
  std::filesystem::path out;
  size_t i = 0;
  while (i <= raw.size()) {
    size_t j = raw.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = raw.size();
    std::string_view comp = raw.substr(i, j - i);
    // Repairs instead of refusing: empty, "." and ".." parts are dropped, not resolved. "/x/../y"
    // becomes "x/y", and backslashes separate parts too.
    if (!comp.empty() && comp != "." && comp != "..") out /= std::string(comp);
    i = j + 1;
  }
  // Nothing usable is left, as with "../..", so an empty optional tells extract_to to skip the
  // entry.
  if (out.empty()) return std::optional<std::filesystem::path>();
  return std::optional<std::filesystem::path>(std::move(out));
}

ZarvyResult<std::optional<std::filesystem::path>> zip_enclosed_name(std::string_view raw) {
  if (raw.find('\0') != std::string_view::npos) {
    return ZarvyError(vesk_base::ZarvyErrorCode::InvalidData, "zip entry name holds NUL");
  }
  if (!raw.empty() && raw.front() == '/') {
    return ZarvyError(vesk_base::ZarvyErrorCode::InvalidData, "zip entry name is absolute: " + std::string(raw));
  }
  // Counts how deep the path is after each part, so a name may not leave the root even briefly.
  // "a/../b" goes 1, 0, 1 and passes; "a/../../b" goes 1, 0, -1 and is refused.
  int64_t depth = 0;
  size_t i = 0;
  while (i <= raw.size()) {
    // Only "/" separates parts here; a backslash is an ordinary character of the name.
    size_t j = raw.find('/', i);
    if (j == std::string_view::npos) j = raw.size();
    std::string_view comp = raw.substr(i, j - i);
    if (comp == "..") {
      if (--depth < 0) {
        return ZarvyError(vesk_base::ZarvyErrorCode::InvalidData, "zip entry name escapes: " + std::string(raw));
      }
    } else if (!comp.empty() && comp != ".") {
      ++depth;
    }
    i = j + 1;
  }
  if (raw.empty()) return std::optional<std::filesystem::path>();
  // The name is returned as written, with any inner ".." still in it; extract_to normalises it
  // before use.
  return std::optional<std::filesystem::path>(std::filesystem::path(std::string(raw)));
}

}  // namespace vesk_util
