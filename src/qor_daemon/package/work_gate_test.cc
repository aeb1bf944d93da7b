#include "qor_daemon/package/work_gate.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace qor_daemon {
namespace {

// The gate belongs to the process and never opens again once closed: the case runs in a child.
// The child's exit code names the first broken promise (0: none).
int gate_contract() {
  auto work = std::make_unique<PackageWorkScope>();
  if (!*work || package_work_stopping()) return 1;
  note_unfinished_version_folder("/s/P");
  note_unfinished_version_folder("/s/Q");
  note_finished_version_folder("/s/Q");
  if (stop_package_work(std::chrono::milliseconds(1))) return 2;  // open work holds it
  std::atomic<int> stopped{-1};
  std::thread interrupt([&] { stopped = stop_package_work(std::chrono::seconds(60)) ? 1 : 0; });
  {
    PackageWorkScope late;
    if (late) return 3;  // closed to new work, nested work too
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (stopped != -1) return 4;  // returned while the work was still inside
  work.reset();
  interrupt.join();
  if (stopped != 1) return 5;
  if (unfinished_version_folders() != std::vector<std::filesystem::path>{"/s/P"}) return 6;
  if (package_work_stopped("unpack").code() != vesk_base::ZarvyErrorCode::Interrupted) return 7;
  return 0;
}

TEST(PackageWorkGate, StopWaitsForOpenWorkAndRefusesNewWork) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(gate_contract());
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
}  // namespace qor_daemon
