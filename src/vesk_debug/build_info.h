// What the panic reports and the start-up block say about the running build: its release
// channel, version and build target. The process entry sets them once from the base layer;
// until then they read "nightly", "0.0.0" and the compiler's target.
#pragma once

#include <string>

namespace vesk_debug {

enum class VeskChannel { Nightly, Beta, Stable };

struct BuildInfo {
  VeskChannel channel = VeskChannel::Nightly;
  std::string version = "0.0.0";
  std::string target = "x86_64-unknown-linux-gnu";
};

// "nightly", "beta", "stable"
const char* channel_text(VeskChannel c);
void set_build_info(BuildInfo info);
const BuildInfo& build_info();

}  // namespace vesk_debug
