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

// Text from outside (a package, a source, the chain) as it goes into a message: unchanged when it
// holds no control character and is at most `max_bytes` long, else debug_quote of its first
// `max_bytes` (never cutting a UTF-8 sequence) followed by "..." when it was cut. No escape
// sequence of a stranger's reaches a terminal or a log, nor more than a bounded line.
std::string quote_if_unsafe(std::string_view s, size_t max_bytes = 256);

// Whether `name` can stand as one component of a path: not empty, not "." or "..", and free of
// "/" and NUL.
bool is_single_path_component(std::string_view name);

}  // namespace qor_daemon::text
