// The item of a sub-chain coinage record transaction: fourteen chain-defined fields.
//
//   SPVTx t;                              // four empty texts, all numbers 0: 56 bytes
//   VESK_TRY(size_t n, t.raw_measure());
#pragma once

#include <cstdint>
#include <string>

#include "vesk_base_meta/internal/codec.h"

namespace vesk_base_meta {

struct SPVTx {
  std::string f1;
  int64_t f2 = 0;
  std::string f3;
  std::string f4;
  uint8_t f5 = 0;
  int64_t f6 = 0;
  std::string f7;
  int64_t f8 = 0;
  uint32_t f9 = 0;
  uint32_t f10 = 0;
  int64_t f11 = 0;
  uint8_t f12 = 0;
  uint16_t f13 = 0;
  uint32_t f14 = 0;
  VESK_META_RECORD(SPVTx, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14)
};

}  // namespace vesk_base_meta
