/*
 * Writes the worker count into the process environment, so it must run before the executor starts
 * and reads it.
 */
#include "vesk_debug/process_dead_helper.h"

#include <cstdlib>
#include <string>

#include "vesk_base/base/processors.h"
#include "vesk_base/base/utf8.h"

namespace vesk_debug {

void ProcessDeadHelper::patch_task_min_thread() {
  patch_task_min_thread_for(static_cast<unsigned>(vesk_base::processor_count()));
}

void ProcessDeadHelper::patch_task_min_thread_for(unsigned processors) {
  if (processors >= 2) return;
  std::string name(kWorkerThreadsEnv);
  const char* v = std::getenv(name.c_str());
  // A value that is not valid UTF-8 is treated like an unset one and overwritten.
  if (v && vesk_base::is_valid_utf8(v)) return;
  ::setenv(name.c_str(), "2", 1);
}

}  // namespace vesk_debug
