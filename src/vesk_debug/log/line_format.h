// The log line forms: the console line, the file line (with the zone offset and the source
// place) and the writer's plain line; built into the caller's buffer without a format string,
// since they run for every record.
//
//   fmt::memory_buffer b;
//   log_internal::append_file_line(b, record, unix_ns, current_thread_number());
//   // "[2023-05-04 12:34:56.123456 +08:00] WARN [ThreadId(7)] [src/a.cc:7] m\n"
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "vesk_base/base/log.h"

namespace vesk_debug::log_internal {

// "[2023-05-04 12:34:56.123456] INFO [ThreadId(1)] [target] message\n" (local time)
void append_console_line(fmt::memory_buffer& b, const vesk_base::log::Record& r, int64_t unix_ns, uint64_t thread);
// "[2023-05-04 12:34:56.123456 +08:00] INFO [ThreadId(1)] [file:line] message\n"
void append_file_line(fmt::memory_buffer& b, const vesk_base::log::Record& r, int64_t unix_ns, uint64_t thread);
// The file line written in place: at most file_line_bound(r) bytes from `out`; gives the end.
size_t file_line_bound(const vesk_base::log::Record& r);
char* write_file_line(char* out, const vesk_base::log::Record& r, int64_t unix_ns, uint64_t thread);
// "INFO [target] message\n": the form when a writer has neither files nor a console level.
void append_plain_line(fmt::memory_buffer& b, const vesk_base::log::Record& r);

std::string console_line(const vesk_base::log::Record& r, int64_t unix_ns, uint64_t thread);
std::string file_line(const vesk_base::log::Record& r, int64_t unix_ns, uint64_t thread);

}  // namespace vesk_debug::log_internal
