#include "qor_daemon/config/paths.h"

#include "vesk_util_core/util/path_util.h"

namespace qor_daemon {

const vesk_util::RootLayout& paths() {
  // A function-local static: concurrent first users wait for the one construction.
  static const vesk_util::RootLayout* p = [] {
    (void)vesk_util::get_temp_path();  // the daemon's downloads land below {root}/tmp
    return &vesk_util::root_layout();
  }();
  return *p;
}

}  // namespace qor_daemon
