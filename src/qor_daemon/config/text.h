// Text helpers shared by the daemon core's readers and writers: trimming, quoting and the
// path-component check.
#pragma once

#include <string>
#include <string_view>

namespace qor_daemon::text {

// `s` without Unicode white space (the White_Space property) at either end.
std::string_view trim_unicode_ws(std::string_view s);

// `s` as a TOML basic string, quotes included: backslash, quote and control characters escaped.
std::string toml_quote(std::string_view s);

// `s` in double quotes with quotes, backslashes and control characters escaped: the debug form
// of a text inside messages.
std::string debug_quote(std::string_view s);

// Whether `name` can stand as one component of a path: not empty, not "." or "..", and free of
// "/" and NUL.
bool is_single_path_component(std::string_view name);

}  // namespace qor_daemon::text
