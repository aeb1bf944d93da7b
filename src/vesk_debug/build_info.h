// What the panic reports and the start-up block say about the running build: its release
// channel, version and build target. They start as the base layer's values (get_channel,
// get_version, get_target) and may be replaced once, by the process entry or a test.
//
//   PanicReportRequest{..., build_info().version, channel_text(build_info().channel), ...};
#pragma once

#include <string>

#include "vesk_base/base/channel.h"

namespace vesk_debug {

using vesk_base::VeskChannel;

struct BuildInfo {
  VeskChannel channel = vesk_base::get_channel();
  std::string version = std::string(vesk_base::get_version());
  std::string target = std::string(vesk_base::get_target());
};

// "nightly", "beta", "stable"
const char* channel_text(VeskChannel c);
void set_build_info(BuildInfo info);
const BuildInfo& build_info();

}  // namespace vesk_debug
