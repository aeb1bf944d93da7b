// The process's release channel, its version text and its build target: each computed on
// first use and then fixed for the life of the process.
//
//   if (get_channel() == VeskChannel::Stable) ...
//   std::string_view v = get_version();   // "1.1.2.33-stable (23-05-15)"
//
// The channel comes from the environment variable "VESK_CHANNEL": unset means beta, a known
// name selects that channel, and anything else means nightly.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace vesk_base {

enum class VeskChannel : uint8_t { Nightly = 0, Beta = 1, Stable = 2 };

// "nightly", "beta" or "stable".
std::string_view to_string(VeskChannel channel);

// Exactly "nightly", "beta" or "stable" give their channel; any other text is logged at warn
// level and gives Nightly. Never fails.
VeskChannel channel_from_str(std::string_view text);

// The channel that a value of "VESK_CHANNEL" selects (nullopt: unset or not UTF-8), logging
// where it came from. get_channel applies this once to the real environment.
VeskChannel channel_from_env_value(std::optional<std::string_view> value);

// The process's channel; the first call reads the environment.
VeskChannel get_channel();
// "1.1.<channel value>.33-<channel text> (23-05-15)"; the first call may read the channel.
std::string_view get_version();
// The platform triple the program is built for.
std::string_view get_target();

}  // namespace vesk_base

template <>
struct fmt::formatter<vesk_base::VeskChannel> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(vesk_base::VeskChannel c, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vesk_base::to_string(c), ctx);
  }
};
