#include "vesk_debug/thread_id.h"

#include <atomic>

#include <fmt/format.h>

namespace vesk_debug {
namespace internal {

constinit thread_local uint64_t t_thread_number = 0;

namespace {
std::atomic<uint64_t> g_next_number{1};
}

uint64_t assign_thread_number() noexcept {
  t_thread_number = g_next_number.fetch_add(1, std::memory_order_relaxed);
  return t_thread_number;
}

}  // namespace internal

std::string thread_id_text(uint64_t number) { return fmt::format("ThreadId({})", number); }

namespace {
// Static initialisation runs on the main thread, so it takes number 1.
const uint64_t g_main_thread_number = current_thread_number();
}  // namespace

}  // namespace vesk_debug
