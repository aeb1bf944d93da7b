#include "vesk_debug/build_info.h"

namespace vesk_debug {
namespace {
BuildInfo& info_cell() {
  static BuildInfo* b = new BuildInfo();
  return *b;
}
}  // namespace

const char* channel_text(VeskChannel c) {
  switch (c) {
    case VeskChannel::Nightly: return "nightly";
    case VeskChannel::Beta: return "beta";
    case VeskChannel::Stable: return "stable";
  }
  return "nightly";
}

void set_build_info(BuildInfo info) { info_cell() = std::move(info); }
const BuildInfo& build_info() { return info_cell(); }

}  // namespace vesk_debug
