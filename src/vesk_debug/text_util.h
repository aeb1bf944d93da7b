// Small text checks shared by the logger and the panic reports.
#pragma once

#include <string_view>

namespace vesk_debug {

bool is_valid_utf8(std::string_view s);

}  // namespace vesk_debug
