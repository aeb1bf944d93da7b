// The built-in super-node lists: per release channel, the lower-case hex text of one encoded
// folder object that SNDirParser accepts. The texts are settings of the program, written by the
// test BuiltinSnLists.ParseAndRegenerate in sn_dir_test.cc (VESK_REGEN_FIXTURES=1), never by hand.
//
//   std::optional<std::string_view> hex = builtin_sn_dir_hex(vesk_base::get_channel());
#pragma once

#include <optional>
#include <string_view>

#include "vesk_base/base/channel.h"

namespace vesk_util {

// nullopt for the stable channel, which has no built-in list.
std::optional<std::string_view> builtin_sn_dir_hex(vesk_base::VeskChannel channel);

}  // namespace vesk_util
