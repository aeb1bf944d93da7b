// Reading an object file into memory: only regular files, and none larger than an object can
// sensibly be, so that a path naming a device or a huge file cannot exhaust memory.
//
//   Bytes buf;
//   VESK_TRY(size_t n, read_object_file_append(dir / "device.desc", buf));
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "vesk_base/base/error.h"

namespace vesk_base {

// A description is at most about 64 KiB and bodies are small; this leaves room for any object.
inline constexpr size_t kMaxObjectFileBytes = size_t{64} << 20;

// Appends the whole file to `out` and returns the bytes appended. Open and read failures are
// converted I/O errors ("io_error: ..."); a file that is not a regular file fails InvalidParam;
// one larger than `limit` fails OutOfLimit. On failure `out` is as it was.
ZarvyResult<size_t> read_object_file_append(const std::filesystem::path& path, std::vector<uint8_t>& out,
                                            size_t limit = kMaxObjectFileBytes);

}  // namespace vesk_base
