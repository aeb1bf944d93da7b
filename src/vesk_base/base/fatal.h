// Broken internal invariants: the one way the system stops on purpose. Data from outside never
// reaches these; every failure caused by data is returned as an error.
#pragma once

#include <string_view>

namespace vesk_base {

// Called with the fixed message before the process aborts (the panic manager installs one).
using FatalHook = void (*)(std::string_view message, std::string_view file, unsigned line);
FatalHook set_fatal_hook(FatalHook hook);

[[noreturn]] void vesk_fatal_at(std::string_view message, std::string_view file, unsigned line);

}  // namespace vesk_base

#define vesk_fatal(msg) ::vesk_base::vesk_fatal_at((msg), __FILE__, __LINE__)
