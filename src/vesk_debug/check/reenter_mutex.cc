#include "vesk_debug/check/reenter_mutex.h"

namespace vesk_debug::check_internal {

void fatal_relock(uint64_t thread_number) {
  auto id = thread_id_text(thread_number);
  vesk_fatal(fmt::format("assertion `left != right` failed\n  left: {}\n right: {}", id, id));
}

void fatal_empty_owner() { vesk_fatal("reenter checked mutex released without an owner"); }

void fatal_poisoned() { vesk_fatal("called `unwrap()` on a poisoned lock: PoisonError"); }

}  // namespace vesk_debug::check_internal
