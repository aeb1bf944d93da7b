// How many processors this process may run on. The executor sizes its workers by it, and the
// worker minimum checks it, so both must count the same way.
#pragma once

#include <cstddef>
#include <string_view>

namespace vesk_base {

// The environment variable that names the executor's worker count.
inline constexpr std::string_view kWorkerThreadsEnv = "VESK_WORKER_THREADS";

// The processors in this process's CPU affinity mask, never less than 1.
std::size_t processor_count();

}  // namespace vesk_base
