// The one way the system replaces a file's contents: write a temporary file beside the target,
// fsync it, rename it over the target. A crash or failure at any point leaves either the old
// file or the new one, never a truncated or partly written file.
//
//   VESK_TRY(write_file_atomic(dir / "device.sec", key_bytes, 0600));
//
// The file is created with `mode` (less the process umask) from its first byte on: a key file
// is never readable by others, not even for a moment. Every descriptor is close-on-exec.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "vesk_base/base/error.h"

namespace vesk_base {

// Failures are converted I/O errors ("io_error: ..."); a missing folder gives NotFound.
ZarvyResult<void> write_file_atomic(const std::filesystem::path& path,
                                    std::span<const uint8_t> bytes, mode_t mode);

// The same two steps for a file written elsewhere (a download streamed to disk):
// `temp_path_beside` names a fresh hidden temporary file in the target's folder, and
// `commit_file_atomic` syncs that file and renames it over the target. A failed commit removes
// the temporary file.
//
//   auto temp = temp_path_beside(target);
//   ... write temp ...
//   VESK_TRY(commit_file_atomic(temp, target));
std::filesystem::path temp_path_beside(const std::filesystem::path& target);
ZarvyResult<void> commit_file_atomic(const std::filesystem::path& temp, const std::filesystem::path& target);

// Removes the temporary files that temp_path_beside named for `target` and that a process no
// longer running left behind (one killed mid-write); those of running processes stay. Never
// fails: what cannot be listed or removed is left.
void remove_stale_temps_beside(const std::filesystem::path& target);

// True for one ordinary folder or file name: not empty, not "." or "..", no "/" and no NUL.
// Names that outside input picks (an isolate, a task id) pass this before a path is made of them.
bool is_plain_path_component(std::string_view name);

// Appends the whole file to `out`; returns the number of bytes appended.
ZarvyResult<size_t> read_file_append(const std::filesystem::path& path, std::vector<uint8_t>& out);

}  // namespace vesk_base
