// The console's chunk and file commands: put_chunk, get_chunk and get_file.
#include "vesk_wuq/debug/stub_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "vesk_base/base/time.h"
#include "vesk_base/base/try.h"
#include "vesk_base/base/unique_fd.h"
#include "vesk_wuq/debug/await.h"

namespace vesk_wuq::debug::internal {

namespace {

std::string speed_line(double cost, double len) {
  double speed = cost > 0 ? len / cost / 1024.0 : 999999.9;
  return fmt::format("cost={:.3f}s len={:.1f}KB speed={:.1f}KB/s\r\n", cost, len / 1024.0, speed);
}

// Reads exactly buf.size() bytes; InvalidInput when the reader ends first.
Task<ZarvyResult<void>> read_exact(DebugDownloadReader& reader, MutByteSpan buf) {
  size_t got = 0;
  while (got < buf.size()) {
    VESK_CO_TRY(size_t n, co_await reader.read(buf.subspan(got)));
    if (n == 0) co_return ZarvyError(ZarvyErrorCode::InvalidInput, "download ended early");
    got += n;
  }
  co_return ZarvyResult<void>{};
}

// The download of a chunk whose id declares `len` bytes, held as they arrive (a source may
// declare far more than it sends); InvalidInput when the reader ends first.
Task<ZarvyResult<Bytes>> read_declared(DebugDownloadReader& reader, uint64_t len) {
  Bytes out;
  while (out.size() < len) {
    const size_t before = out.size();
    VESK_CO_TRY(size_t n, co_await reader.read(grow_for_read(out, len)));
    out.resize(before + n);
    if (n == 0) co_return ZarvyError(ZarvyErrorCode::InvalidInput, "download ended early");
  }
  co_return out;
}

// The named-data service's copy of `chunk`, read through once: its length.
Task<ZarvyResult<uint64_t>> get_chunk_wait_finish(DebugStack& stack, ChunkId chunk, std::chrono::milliseconds pause) {
  std::unique_ptr<ndn::ChunkReader> store = stack.ndn_chunk_reader();
  if (!store) co_return ZarvyError(ZarvyErrorCode::NotSupport, "the named-data service is not open");
  for (;;) {
    ZarvyResult<std::unique_ptr<ndn::ChunkDataReader>> got = co_await debug_internal::get_chunk(*store, chunk);
    if (!got) {
      co_await vesk_runtime::sleep(pause);
      continue;
    }
    uint64_t count = 0;
    std::array<uint8_t, 2048> buf;
    for (;;) {
      VESK_CO_TRY(size_t n, (*got)->read(buf));
      if (n == 0) co_return count;
      count += n;
    }
  }
}

// The file's chunks in order, with the total length.
ZarvyResult<std::pair<std::vector<ChunkId>, uint64_t>> chunk_list_of(const vesk_base::File& file) {
  if (!file.body) return ZarvyError(ZarvyErrorCode::InvalidParam, "file has no body");
  const std::vector<ChunkId>* list = file.body->content.inner_chunk_list();
  if (!list) return ZarvyError(ZarvyErrorCode::NotSupport, "file's chunk list is held in another file");
  uint64_t total = 0;
  for (const ChunkId& c : *list) total += c.len();
  return std::pair<std::vector<ChunkId>, uint64_t>(*list, total);
}

// Writes the download of `total` bytes into `path`: opened without truncation, sized first, then
// written piece by piece as the bytes arrive.
Task<ZarvyResult<void>> write_local(const std::filesystem::path& path, uint64_t total, DebugDownloadReader& reader) {
  if (total == 0) co_return ZarvyResult<void>{};
  auto open_job = [path, total]() -> ZarvyResult<std::shared_ptr<vesk_base::UniqueFd>> {
    auto fd = std::make_shared<vesk_base::UniqueFd>(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd->valid()) {
      std::string text = path.string() + " open file failed for " + vesk_base::error_from_errno(errno).to_string();
      VESK_LOG_ERROR("vesk_wuq::utils::ndn::local_store", "{}", text);
      return ZarvyError(ZarvyErrorCode::IoError, text);
    }
    if (::ftruncate(fd->get(), static_cast<off_t>(total)) != 0) {
      std::string text = fmt::format("{} create trans data file with len {} failed for {}", path.string(), total,
                                     vesk_base::error_from_errno(errno).to_string());
      VESK_LOG_ERROR("vesk_wuq::utils::ndn::local_store", "{}", text);
      return ZarvyError(ZarvyErrorCode::IoError, text);
    }
    return fd;
  };
  VESK_CO_TRY(std::shared_ptr<vesk_base::UniqueFd> fd, co_await vesk_runtime::spawn_blocking(std::move(open_job)));
  // The chunks' lengths are what the file object declares: memory follows what arrived.
  constexpr uint64_t kPiece = 1 << 20;
  for (uint64_t offset = 0; offset < total;) {
    auto buf = std::make_shared<Bytes>(static_cast<size_t>(std::min(kPiece, total - offset)));
    VESK_CO_TRY(co_await read_exact(reader, *buf));
    auto write_job = [fd, buf, offset]() -> ZarvyResult<void> {
      size_t done = 0;
      while (done < buf->size()) {
        ssize_t n = ::pwrite(fd->get(), buf->data() + done, buf->size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return vesk_base::error_from_errno(errno);
        done += static_cast<size_t>(n);
      }
      return {};
    };
    VESK_CO_TRY(co_await vesk_runtime::spawn_blocking(std::move(write_job)));
    offset += buf->size();
  }
  co_return ZarvyResult<void>{};
}

}  // namespace

Task<Answer> run_put_chunk(const ConsoleFolder& folder, MemChunkStore& store, DebugCommandPutChunk c, Conn conn) {
  const std::string text = c.local_path.string();
  ZarvyResult<std::filesystem::path> path = folder.resolve(text);
  if (!path) co_return path.error().msg() + "\r\n";
  // Which step failed decides the answer: 0 missing, 1 open, 2 read.
  struct Read {
    int failed = -1;
    std::string error;
    Bytes bytes;
  };
  auto job = [p = *path]() {
    Read r;
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) {
      r.failed = 0;
      return r;
    }
    vesk_base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st{};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
      r.failed = 1;
      r.error = vesk_base::error_from_errno(errno).to_string();
      return r;
    }
    // A chunk states its length in 32 bits.
    if (static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
      r.failed = 2;
      r.error = "file larger than a chunk may be";
      return r;
    }
    r.bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < r.bytes.size()) {
      ssize_t n = ::read(fd.get(), r.bytes.data() + got, r.bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        r.failed = 2;
        r.error = vesk_base::error_from_errno(errno).to_string();
        return r;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    r.bytes.resize(got);
    return r;
  };
  Read r = co_await vesk_runtime::spawn_blocking(std::move(job));
  if (r.failed == 0) co_return "file not exists: " + text + "\r\n";
  if (r.failed == 1) co_return "open file err: " + r.error + "\r\n";
  if (r.failed == 2) co_return "read file err: " + r.error + "\r\n";
  if (r.bytes.empty()) co_return std::string("file size is zero\r\n");
  ZarvyResult<ChunkId> id = ChunkId::calculate_sync(r.bytes);
  if (!id) {
    co_await conn->write("put chunk fail, err=" + id.error().to_string() + "\r\n");
    co_return std::nullopt;
  }
  store.add(*id, std::make_shared<const Bytes>(std::move(r.bytes)));
  co_await conn->write("put chunk success, chunk_id=" + id->to_string() + "\r\n");
  co_return std::nullopt;
}

Task<Answer> run_get_chunk(DebugStack& stack, MemChunkStore& store, const DebugStubLimits& limits,
                           DebugCommandGetChunk<std::vector<DeviceDesc>> c, Conn conn) {
  auto start = std::chrono::steady_clock::now();
  ZarvyResult<std::unique_ptr<DebugDownloadReader>> reader =
      co_await stack.download_chunk(c.chunk_id, std::move(c.remotes));
  if (!reader) {
    co_await conn->write("download_chunk err=" + reader.error().to_string() + "\r\n");
    co_return std::nullopt;
  }
  ZarvyResult<Bytes> read = co_await read_declared(**reader, c.chunk_id.len());
  if (!read) co_return "write chunk err=" + read.error().to_string() + "\r\n";
  reader->reset();
  auto bytes = std::make_shared<Bytes>(std::move(*read));
  // The transfer checks each chunk; the console stores nothing that is not the chunk asked for.
  ZarvyResult<ChunkId> got = ChunkId::calculate_sync(*bytes);
  if (!got || *got != c.chunk_id) {
    ZarvyError unmatch(ZarvyErrorCode::Unmatch, "downloaded bytes do not match the chunk id");
    co_return "write chunk err=" + unmatch.to_string() + "\r\n";
  }
  store.add(c.chunk_id, std::move(bytes));
  ZarvyResult<uint64_t> len =
      co_await vesk_runtime::timeout(limits.chunk_wait, get_chunk_wait_finish(stack, c.chunk_id, limits.chunk_poll_interval));
  if (!len) {
    // Named first: g++ 12 destroys a conditional's temporaries twice inside a co_await.
    std::string why = len.error().code() == ZarvyErrorCode::Timeout ? len.error().msg() : len.error().to_string();
    co_await conn->write("get_chunk_wait_finish err=" + why + "\r\n");
    co_return std::nullopt;
  }
  double cost = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  co_await conn->write("get success\r\n");
  if (*len != c.chunk_id.len()) {
    co_await conn->write(fmt::format("data wrong, recv_len={} want={}\r\n", *len, c.chunk_id.len()));
  } else {
    co_await conn->write(speed_line(cost, static_cast<double>(*len)));
  }
  co_return std::nullopt;
}

Task<Answer> run_get_file(DebugStack& stack, const ConsoleFolder& folder, DebugCommandGetFile<std::vector<DeviceId>> c,
                          Conn conn) {
  auto failed = [](const ZarvyError& e) { return Answer("download err: " + e.to_string() + "\r\n"); };
  co_await conn->write("start downloading file..\r\n");
  ZarvyResult<std::filesystem::path> path = folder.resolve(c.local_path.string());
  if (!path) co_return failed(path.error());
  std::vector<DeviceDesc> sources;
  for (const DeviceId& id : c.remotes) {
    std::optional<Device> d = co_await debug_internal::get_device(stack.device_cache(), id);
    if (!d) co_return failed(ZarvyError(ZarvyErrorCode::NotFound, "device desc not found"));
    sources.push_back(std::move(d->desc));
  }
  ZarvyResult<std::pair<std::vector<ChunkId>, uint64_t>> list = chunk_list_of(c.file);
  if (!list) co_return failed(list.error());
  ZarvyResult<std::unique_ptr<DebugDownloadReader>> reader = co_await stack.download_file(c.file, std::move(sources));
  if (!reader) co_return failed(reader.error());
  auto waiting = [](Conn conn) -> Task<ZarvyResult<void>> {
    co_await conn->write("waitting..\r\n");
    co_return ZarvyResult<void>{};
  };
  (void)co_await vesk_runtime::timeout(wait_secs(c.timeout), waiting(conn));
  ZarvyResult<void> written = co_await write_local(*path, list->second, **reader);
  reader->reset();
  if (!written) co_return failed(written.error());
  co_await conn->write("download file finish.\r\n");
  co_return std::nullopt;
}

}  // namespace vesk_wuq::debug::internal
