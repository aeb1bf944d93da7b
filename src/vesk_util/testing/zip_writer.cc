#include "vesk_util/testing/zip_writer.h"

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace vesk_util::testing {
namespace {

void put16(std::string& o, uint32_t v) {
  o += static_cast<char>(v & 0xFF);
  o += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& o, uint32_t v) {
  put16(o, v & 0xFFFF);
  put16(o, v >> 16);
}
void put64(std::string& o, uint64_t v) {
  put32(o, static_cast<uint32_t>(v));
  put32(o, static_cast<uint32_t>(v >> 32));
}

}  // namespace

std::string test_compress(uint16_t method, const std::string& data) {
  if (method == 8) {
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, data.size()) + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
  }
  if (method == 12) {
    unsigned len = static_cast<unsigned>(data.size() + data.size() / 100 + 600);
    std::string out(len, '\0');
    if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                 static_cast<unsigned>(data.size()), 9, 0, 0) != BZ_OK) {
      throw std::runtime_error("bzip2");
    }
    out.resize(len);
    return out;
  }
  if (method == 93) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    if (ZSTD_isError(n)) throw std::runtime_error("zstd");
    out.resize(n);
    return out;
  }
  return data;
}

std::vector<uint8_t> make_test_zip(const std::vector<TestZipEntry>& entries, const TestZipOptions& options) {
  std::string out = options.prefix;
  std::string central;
  const size_t base = options.prefix.size();
  for (const auto& e : entries) {
    std::string comp = e.raw_compressed ? *e.raw_compressed : test_compress(e.method, e.data);
    uint32_t crc = e.crc ? *e.crc
                         : static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(e.data.data()), e.data.size()));
    uint64_t usize = e.declared_size ? *e.declared_size : e.data.size();
    uint64_t offset = out.size() - base;
    bool desc = (e.flags & 8) != 0;
    std::string z64;
    if (options.zip64) {
      put16(z64, 1);
      put16(z64, 24);
      put64(z64, usize);
      put64(z64, comp.size());
      put64(z64, offset);
    }
    std::string extra = z64 + e.extra;
    // Local header.
    put32(out, 0x04034b50);
    put16(out, options.zip64 ? 45 : 20);
    put16(out, e.flags);
    put16(out, e.method);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, desc ? 0 : crc);
    put32(out, desc ? 0 : options.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(comp.size()));
    put32(out, desc ? 0 : options.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(usize));
    put16(out, static_cast<uint32_t>(e.name.size()));
    put16(out, static_cast<uint32_t>(extra.size()));
    out += e.name;
    out += extra;
    out += comp;
    if (desc) {
      put32(out, 0x08074b50);
      put32(out, crc);
      put32(out, static_cast<uint32_t>(comp.size()));
      put32(out, static_cast<uint32_t>(usize));
    }
    // Central record.
    put32(central, 0x02014b50);
    put16(central, e.unix_mode ? (3 << 8) | 45 : 45);
    put16(central, options.zip64 ? 45 : 20);
    put16(central, e.flags);
    put16(central, e.method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, options.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(comp.size()));
    put32(central, options.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(usize));
    put16(central, static_cast<uint32_t>(e.name.size()));
    put16(central, static_cast<uint32_t>(extra.size()));
    put16(central, static_cast<uint32_t>(e.comment.size()));
    put16(central, 0);
    put16(central, 0);
    put32(central, e.unix_mode ? *e.unix_mode << 16 : 0);
    put32(central, options.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(offset));
    central += e.name;
    central += extra;
    central += e.comment;
  }
  uint64_t cd_offset = out.size() - base;
  out += central;
  if (options.zip64) {
    uint64_t rec = out.size() - base;
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries.size());
    put64(out, entries.size());
    put64(out, central.size());
    put64(out, cd_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, rec);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, options.zip64 ? 0xFFFF : static_cast<uint32_t>(entries.size()));
  put16(out, options.zip64 ? 0xFFFF : static_cast<uint32_t>(entries.size()));
  put32(out, options.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(central.size()));
  put32(out, options.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(cd_offset));
  put16(out, static_cast<uint32_t>(options.comment.size()));
  out += options.comment;
  return {out.begin(), out.end()};
}

}  // namespace vesk_util::testing
