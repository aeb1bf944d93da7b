// What the fuzz targets that walk ZIP entry names share: the input's lines after its first byte
// as names, and a stored archive holding one "x" per name, so that names reach the code under
// test without the fuzzer having to find the ZIP layout.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vesk_base/base/log.h"
#include "vesk_util/zip/zip_archive.h"

namespace zip_fuzz {

inline void require(bool ok) {
  if (!ok) abort();
}

// A folder of the run's own under /tmp, made once (`prefix` names the target), with logging off.
inline std::filesystem::path make_top(const char* prefix) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) abort();
  return std::filesystem::path(tmpl);
}

// The lines of data[1..size), at most `max` of them.
inline std::vector<std::string> input_names(const uint8_t* data, size_t size, size_t max) {
  std::vector<std::string> names;
  std::string cur;
  for (size_t i = size > 0 ? 1 : 0; i < size; ++i) {
    if (data[i] == '\n') {
      names.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  names.push_back(cur);
  if (names.size() > max) names.resize(max);
  return names;
}

inline void put(std::string& o, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) o += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// With `modes`, the archive says it was made on Unix and gives each entry its mode (file type
// and permission bits) in the external attributes.
inline std::vector<uint8_t> stored_zip(const std::vector<std::string>& names, const std::vector<uint16_t>& modes = {}) {
  std::string out, cd;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const uint16_t made_by = modes.empty() ? 20 : (3 << 8) | 20;
    const uint32_t attrs = i < modes.size() ? uint32_t{modes[i]} << 16 : 0;
    const std::string data = "x";
    uint32_t crc = vesk_util::zip_crc32(0, {reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    uint64_t off = out.size();
    put(out, 0x04034b50, 4), put(out, 20, 2), put(out, 0, 2), put(out, 0, 2), put(out, 0, 4), put(out, crc, 4);
    put(out, data.size(), 4), put(out, data.size(), 4), put(out, name.size(), 2), put(out, 0, 2);
    out += name + data;
    put(cd, 0x02014b50, 4), put(cd, made_by, 2), put(cd, 20, 2), put(cd, 0, 2), put(cd, 0, 2), put(cd, 0, 4);
    put(cd, crc, 4), put(cd, data.size(), 4), put(cd, data.size(), 4), put(cd, name.size(), 2);
    put(cd, 0, 2), put(cd, 0, 2), put(cd, 0, 2), put(cd, 0, 2), put(cd, attrs, 4), put(cd, off, 4);
    cd += name;
  }
  uint64_t cd_off = out.size();
  out += cd;
  put(out, 0x06054b50, 4), put(out, 0, 2), put(out, 0, 2), put(out, names.size(), 2), put(out, names.size(), 2);
  put(out, cd.size(), 4), put(out, cd_off, 4), put(out, 0, 2);
  return std::vector<uint8_t>(out.begin(), out.end());
}

}  // namespace zip_fuzz
