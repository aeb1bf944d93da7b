// restore-local: runs one uni restore of a local archive folder and prints its status as JSON.
//
//   restore-local <archive> --root <dir> [--isolate x] [--password P]
//
// <dir> is both the restore's root and the process root (so the tracker database lies below
// it too). Exit status 0 when the restore ends Ok, 1 when it ends with an error, 2 for bad
// arguments. The password may also come from the environment variable VESK_RESTORE_PASSWORD,
// which, unlike an argument, other users cannot read from the process list.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>

#include "vesk_backup/backup/restore.h"
#include "vesk_base/base/log.h"
#include "vesk_runtime/runtime.h"
#include "vesk_util_core/util/path_util.h"

int main(int argc, char** argv) {
  CLI::App app("Restores a local backup archive into the stores below a root folder.");
  std::string archive, root, isolate;
  std::optional<std::string> password;
  app.add_option("archive", archive, "archive folder (holding the index file)")->required();
  app.add_option("--root", root, "root folder of the restore and of the process")->required();
  app.add_option("--isolate", isolate, "isolated store set");
  app.add_option("--password", password, "archive password");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (!password) {
    if (const char* env = std::getenv("VESK_RESTORE_PASSWORD")) password = env;
  }
  std::error_code ec;
  std::filesystem::path root_path = std::filesystem::absolute(root, ec);
  vesk_util::bind_vesk_root_path(root_path);

  vesk_backup::UniRestoreParams params;
  params.id = "restore-local";
  params.vesk_root = root_path.string();
  params.isolate = isolate;
  params.archive = archive;
  if (password) params.password = vesk_backup::ProtectedPassword::from_str(*password);

  auto manager = std::make_shared<vesk_backup::RestoreManager>();
  auto run = [](std::shared_ptr<vesk_backup::RestoreManager> m,
                vesk_backup::UniRestoreParams p) -> vesk_runtime::Task<vesk_base::ZarvyResult<void>> {
    co_return co_await m->run_uni_restore(std::move(p));
  };
  auto result = vesk_runtime::block_on(run(manager, params));
  auto status = manager->get_task_status(params.id);
  if (status) std::cout << status->encode_json().dump() << std::endl;
  if (!result) {
    std::cerr << "restore failed: " << result.error().to_string() << std::endl;
    return 1;
  }
  return 0;
}
