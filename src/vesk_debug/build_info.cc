#include "vesk_debug/build_info.h"

namespace vesk_debug {
namespace {
BuildInfo& info_cell() {
  static BuildInfo* b = new BuildInfo();
  return *b;
}
}  // namespace

const char* channel_text(VeskChannel c) {
  // The base layer's texts are literals, so the view is NUL-terminated.
  return vesk_base::to_string(c).data();
}

void set_build_info(BuildInfo info) { info_cell() = std::move(info); }
const BuildInfo& build_info() { return info_cell(); }

}  // namespace vesk_debug
