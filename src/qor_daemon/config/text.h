// Text helpers shared by the daemon core's readers and writers: quoting and the path-component
// check (trimming is vesk_base/base/text.h's).
#pragma once

#include <string>
#include <string_view>

namespace qor_daemon::text {

// `s` as a TOML basic string, quotes included: backslash, quote and control characters escaped.
std::string toml_quote(std::string_view s);

// `s` in double quotes with quotes, backslashes and control characters escaped: the debug form
// of a text inside messages.
std::string debug_quote(std::string_view s);

// Whether `name` can stand as one component of a path: not empty, not "." or "..", and free of
// "/" and NUL.
bool is_single_path_component(std::string_view name);

}  // namespace qor_daemon::text
