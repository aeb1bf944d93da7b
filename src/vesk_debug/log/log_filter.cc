/*
 * Turns a filter text into directives and an optional message pattern, then answers which level
 * applies to a target. Parsing keeps the directives in text order, and the lookup relies on that
 * order to settle ties.
 */
#include "vesk_debug/log/log_filter.h"

#include <cctype>
#include <cstdint>

#include "vesk_base/base/text.h"

namespace vesk_debug::log_internal {
namespace {

// Case-insensitive level text of a filter directive.
std::optional<LogLevel> filter_level(std::string_view s) {
  const std::string lower = vesk_base::to_lower_ascii(s);
  // Relies on the levels being numbered 0 to 5 without gaps.
  for (uint8_t i = 0; i <= 5; ++i) {
    if (lower == log_level_text(static_cast<LogLevel>(i))) return static_cast<LogLevel>(i);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  // The pattern is cut off first, so it may hold commas and equals signs: "info/a,b=c" gives the
  // pattern "a,b=c".
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    f.pattern = std::string(text.substr(slash + 1));
    text = text.substr(0, slash);
  }
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = vesk_base::trim_ascii_ws(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = filter_level(item)) {
        f.directives.push_back({std::nullopt, *l});
      } else {
        f.directives.push_back({std::string(item), LogLevel::Trace});
      }
      continue;
    }
    auto name = vesk_base::trim_ascii_ws(item.substr(0, eq));
    auto l = filter_level(vesk_base::trim_ascii_ws(item.substr(eq + 1)));
    // One bad pair refuses the whole text, including the directives already collected.
    if (name.empty() || !l) return std::nullopt;
    f.directives.push_back({std::string(name), *l});
  }
  if (f.directives.empty()) return std::nullopt;
  return f;
}

LogLevel Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  size_t best_len = 0;
  const Directive* fallback = nullptr;
  for (const auto& d : directives) {
    // With several unnamed directives the last one wins.
    if (!d.name) {
      fallback = &d;
      continue;
    }
    const auto& n = *d.name;
    // The size check comes first, which also keeps substr within range. For the name "vesk_wuq",
    // "vesk_wuq::stack" matches, but "vesk_wuqx" does not, as "x" follows instead of "::".
    bool match = target.size() >= n.size() && target.compare(0, n.size(), n) == 0 &&
                 (target.size() == n.size() || target.substr(n.size(), 2) == "::");
    // Equal length counts as better, so of two directives with the same name the later one
    // applies.
    if (match && n.size() >= best_len) {
      best = &d;
      best_len = n.size();
    }
  }
  if (best) return best->level;
  return fallback ? fallback->level : LogLevel::Off;
}

}  // namespace vesk_debug::log_internal
