// Start-up rules that must run on the main thread before any other thread exists.
#pragma once

#include "vesk_base/base/processors.h"

#include <string_view>

namespace vesk_debug {

class ProcessDeadHelper {
 public:
  // The executor's worker-count setting (an environment variable read when it starts).
  static constexpr std::string_view kWorkerThreadsEnv = vesk_base::kWorkerThreadsEnv;

  // On a single-processor machine makes the executor start two workers, unless the setting
  // already holds text; a count of zero processors is taken as one.
  static void patch_task_min_thread();
  // The same rule for a given processor count; for tests.
  static void patch_task_min_thread_for(unsigned processors);
};

}  // namespace vesk_debug
