// Byte-table helpers for the chain records' tests: a value against its fixed hex bytes, and
// hex bytes against the error their decoder must give.
//
//   expect_golden(MetaPrice{0, 10}, "000000000a");
//   expect_refused<TxLog>("02", ZarvyErrorCode::NotSupport);
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "vesk_base/base/hex.h"
#include "vesk_base/codec/raw/raw_codec.h"

namespace vesk_base_meta::testing {

// `n` copies of the byte `b` as hex.
inline std::string rep(std::string_view b, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += b;
  return s;
}

template <class T>
vesk_base::Bytes encode_ok(const T& v) {
  auto n = vesk_base::RawCodec<T>::raw_measure(v, std::nullopt);
  EXPECT_TRUE(n.has_value()) << n.error().to_string();
  if (!n) return {};
  vesk_base::Bytes out(*n);
  auto rest = vesk_base::RawCodec<T>::raw_encode(v, out, std::nullopt);
  EXPECT_TRUE(rest.has_value()) << rest.error().to_string();
  if (rest) {
    EXPECT_TRUE(rest->empty()) << "measure and encode disagree";
  }
  return out;
}

// Encodes to exactly `hex`, and `hex` decodes back to the value with nothing left over.
template <class T>
void expect_golden(const T& v, std::string_view hex) {
  const vesk_base::Bytes bytes = encode_ok(v);
  EXPECT_EQ(vesk_base::hex_encode(bytes), hex);
  auto back = vesk_base::RawCodec<T>::raw_decode(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_TRUE(back->first == v);
  EXPECT_TRUE(back->second.empty());
}

template <class T>
vesk_base::DecodeResult<T> decode_hex(std::string_view hex, vesk_base::Bytes& keep) {
  keep = *vesk_base::hex_decode(hex);
  return vesk_base::RawCodec<T>::raw_decode(keep);
}

// Decoding `hex` fails with `code` (NotSupport also with the "file: line: NotSupport" text).
template <class T>
void expect_refused(std::string_view hex, vesk_base::ZarvyErrorCode code) {
  vesk_base::Bytes keep;
  auto r = decode_hex<T>(hex, keep);
  ASSERT_FALSE(r.has_value()) << hex;
  EXPECT_EQ(r.error().code(), code) << hex << " " << r.error().to_string();
  if (code == vesk_base::ZarvyErrorCode::NotSupport) {
    EXPECT_THAT(r.error().msg(), ::testing::MatchesRegex("file:.* line:[0-9]+ NotSupport")) << hex;
  }
}

}  // namespace vesk_base_meta::testing
