// A small per-process number for each thread: 1 for the main thread, then 2, 3, ... in the
// order threads first ask. Printed "ThreadId(n)" in log lines and lock messages.
#pragma once

#include <cstdint>
#include <string>

namespace vesk_debug {

namespace internal {
// constinit: no dynamic initialiser, so reads skip the TLS wrapper call.
extern constinit thread_local uint64_t t_thread_number;
uint64_t assign_thread_number() noexcept;
}  // namespace internal

inline uint64_t current_thread_number() noexcept {
  uint64_t n = internal::t_thread_number;
  return n != 0 ? n : internal::assign_thread_number();
}

// "ThreadId(" n ")"
std::string thread_id_text(uint64_t number);

}  // namespace vesk_debug
