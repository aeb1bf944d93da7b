// A filter text: "info,vesk_wuq=debug/pattern". A named directive applies to the targets at or
// below that module path (the longest name wins); an unnamed one to the rest; a record whose
// message lacks the pattern after "/" is dropped.
//
//   auto f = log_internal::Filter::parse("warn,vesk_wuq::tunnel=trace");
//   f->level_for("vesk_wuq::tunnel::container");   // Trace
//   f->level_for("vesk_util");                     // Warn
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_debug/log/log_config.h"

namespace vesk_debug::log_internal {

struct Filter {
  struct Directive {
    std::optional<std::string> name;
    LogLevel level;
  };
  std::vector<Directive> directives;
  std::optional<std::string> pattern;

  // One unnamed directive.
  static Filter single(LogLevel level) { return Filter{{{std::nullopt, level}}, std::nullopt}; }
  // Empty items are skipped; a bare word that is no level names a module at Trace. Nothing (no
  // directive) and "name=<no level>" give nullopt.
  static std::optional<Filter> parse(std::string_view text);

  // Off when no directive applies.
  LogLevel level_for(std::string_view target) const;
};

}  // namespace vesk_debug::log_internal
