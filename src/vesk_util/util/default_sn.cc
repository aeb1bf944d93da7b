// Written by the test BuiltinSnLists.ParseAndRegenerate in sn_dir_test.cc: run it with
// VESK_REGEN_FIXTURES=1 to replace the placeholder super nodes. Do not edit by hand.
#include "vesk_util/util/default_sn.h"

namespace vesk_util {
namespace {

// One placeholder super node per channel: a device without endpoints whose key was
// dropped when it was made. Nothing can be reached through it.
constexpr std::string_view kNightly =
    "00090202002fc21e6eff201a0000005f0000000001000100316c6973742f3561536978674c7154734c41613277487472"
    "78375975414369524d6970644a3659675778556a42434a69556b000000000044000000002a194b00679f13ef53242dc2"
    "d557526982895c34da4cfebeb134a500002fc21e6eff201b0001407c08011a780a2044000000002a194b00679f13ef53"
    "242dc2d557526982895c34da4cfebeb134a5125400015202002fc21e6eff1f050000000000010a029f7c1face36664c8"
    "38b0077d0c78a597fd77e3eb7682d3e481f05345e84386d400000010736e2d6e696768746c7900000000000000002fc2"
    "1e6eff1f0f000100";
constexpr std::string_view kBeta =
    "00090202002fc21e6eff209e0000005f0000000001000100316c6973742f3561536978674c72746147445674557a3275"
    "543374736a626b66555a3842427a784c4e68624e70676257526e0000000000440000000034a63da7e4801dac0a088cf3"
    "fbde65c2dbbea9a5f131152a32781100002fc21e6eff209e0001407c08011a780a20440000000034a63da7e4801dac0a"
    "088cf3fbde65c2dbbea9a5f131152a327811125400015202002fc21e6eff209b0000000000010a02ecf6f5f6c9f8b353"
    "3ede70b769074f40ac943308ba2f1c8bf9afe887917b8ef100000010736e2d6265746100000000000000000000002fc2"
    "1e6eff209c000100";

}  // namespace

std::optional<std::string_view> builtin_sn_dir_hex(vesk_base::VeskChannel channel) {
  switch (channel) {
    case vesk_base::VeskChannel::Nightly: return kNightly;
    case vesk_base::VeskChannel::Beta: return kBeta;
    case vesk_base::VeskChannel::Stable: break;
  }
  return std::nullopt;
}

}  // namespace vesk_util
