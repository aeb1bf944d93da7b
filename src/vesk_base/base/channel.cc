/*
 * Settles the process's channel from the environment and derives the version text from it.
 * get_version calls get_channel, which passes the raw value through channel_from_env_value to
 * channel_from_str. Both results sit in function-local statics, so later changes to the
 * environment have no effect. The target depends only on compile-time macros.
 */
#include "vesk_base/base/channel.h"

#include <cstdlib>
#include <string>

#include "vesk_base/base/log.h"
#include "vesk_base/codec/raw/raw_types.h"

namespace vesk_base {
namespace {

constexpr std::string_view kLogTarget = "vesk_base::base::channel";

std::string build_version(VeskChannel channel) {
  // The cast makes fmt print the number; without it the VeskChannel formatter would print the name
  // twice.
  return fmt::format("1.1.{}.33-{} (23-05-15)", static_cast<unsigned>(channel), to_string(channel));
}

}  // namespace

std::string_view to_string(VeskChannel channel) {
  switch (channel) {
    case VeskChannel::Nightly: return "nightly";
    case VeskChannel::Beta: return "beta";
    case VeskChannel::Stable: return "stable";
  }
  // Reached only by a value outside the three enumerators.
  return "nightly";
}

VeskChannel channel_from_str(std::string_view text) {
  if (text == "nightly") return VeskChannel::Nightly;
  if (text == "beta") return VeskChannel::Beta;
  if (text == "stable") return VeskChannel::Stable;
  VESK_LOG_WARN(kLogTarget, "unknown channel name {}, use default nightly channel", text);
  return VeskChannel::Nightly;
}

VeskChannel channel_from_env_value(std::optional<std::string_view> value) {
  // An empty value still counts as set: it goes on to channel_from_str and gives Nightly with a
  // warning, not Beta.
  if (!value || !is_valid_utf8(ByteSpan(reinterpret_cast<const uint8_t*>(value->data()), value->size()))) {
    VESK_LOG_INFO(kLogTarget, "use default channel config: channel={}", "beta");
    return channel_from_str("beta");
  }
  VESK_LOG_INFO(kLogTarget, "got channel config from VESK_CHANNEL env: channel={}", *value);
  return channel_from_str(*value);
}

VeskChannel get_channel() {
  // A function-local static runs its initialiser once, other callers wait for it.
  static const VeskChannel channel = [] {
    const char* raw = std::getenv("VESK_CHANNEL");
    // A string_view must not be built from a null pointer, so an unset variable becomes nullopt
    // first.
    return channel_from_env_value(raw ? std::optional<std::string_view>(raw) : std::nullopt);
  }();
  return channel;
}

std::string_view get_version() {
  // The returned view points into this string, which is why it is static and not a local.
  static const std::string version = build_version(get_channel());
  return version;
}

std::string_view get_target() {
#if defined(__x86_64__) && defined(__linux__)
  return "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__) && defined(__linux__)
  return "aarch64-unknown-linux-gnu";
#else
  return "x86_64-unknown-linux-gnu";
#endif
}

}  // namespace vesk_base
