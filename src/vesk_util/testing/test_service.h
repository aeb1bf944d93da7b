// A small service program for the process-control tests. The test binary runs itself as the
// service: with VESK_UTIL_TEST_SERVICE set in its environment, the first call of
// maybe_run_test_service (from a static initialiser of the test file) runs the protocol and
// never returns.
//
//   spawn_test_service(root, "svc", {"--status", "--fid", "x"})   // then wait for its exit code
//
// Environment of the service: VESK_UTIL_TEST_SERVICE = service name, VESK_UTIL_TEST_ROOT =
// root folder, VESK_UTIL_TEST_WORK_MS = how long an install works (default 0).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "vesk_util/util/process_util.h"

namespace vesk_util::testing {

// Runs the service and exits when the environment asks for it; otherwise returns.
void maybe_run_test_service();

// Starts this executable as the service; its output goes to `output` when given.
ZarvyResult<ChildProcess> spawn_test_service(const std::filesystem::path& root, const std::string& service,
                                             const std::vector<std::string>& args,
                                             std::vector<std::string> env = {},
                                             std::optional<std::filesystem::path> output = std::nullopt);

}  // namespace vesk_util::testing
