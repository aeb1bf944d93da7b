// The daemon core's places under the root folder: the root layout of the process root.
//
//   const vesk_util::RootLayout& p = paths();   // bind the root folder before the first use
//   p.system_config_file();                    // {root}/etc/qor-daemon/system-config.toml
//
// `paths()` is built once, on first use, from the root folder; it never changes afterwards.
// Building it creates {root}/tmp (through get_temp_path) and nothing else.
#pragma once

#include "vesk_util_core/util/root_layout.h"

namespace qor_daemon {

// PATHS: the process-wide layout, built on first use.
const vesk_util::RootLayout& paths();

}  // namespace qor_daemon
