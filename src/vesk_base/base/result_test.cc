#include "vesk_base/base/result.h"

#include <string>

#include <gtest/gtest.h>

#include "vesk_base/base/try.h"

namespace vesk_base {
namespace {

// An error type of another layer, shaped like the HTTP codec's: no conversion from a code.
struct OtherError {
  int status;
};
template <class T>
using OtherResult = BasicResult<T, OtherError>;

OtherResult<int> half(int x) {
  if (x % 2 != 0) return OtherError{400};
  return x / 2;
}

OtherResult<int> quarter(int x) {
  VESK_TRY(int h, half(x));
  VESK_TRY(half(h));
  return h / 2;
}

TEST(BasicResult, TryPassesAnyErrorTypeThrough) {
  EXPECT_EQ(quarter(8).value(), 2);
  auto odd = quarter(6);  // 6 / 2 = 3 fails the second step
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().status, 400);
  OtherResult<void> ok;
  EXPECT_TRUE(ok.has_value());
}

TEST(BasicResult, WhatConvertsToTheErrorMakesAFailureUnlessItIsTheValueType) {
  ZarvyResult<std::string> from_code = ZarvyErrorCode::NotFound;
  ASSERT_FALSE(from_code.has_value());
  EXPECT_EQ(from_code.error().code(), ZarvyErrorCode::NotFound);
  ZarvyResult<void> void_from_code = ZarvyErrorCode::Timeout;
  EXPECT_EQ(void_from_code.error().code(), ZarvyErrorCode::Timeout);

  // A result of another error type is a value of ZarvyResult, failed or not.
  ZarvyResult<OtherResult<int>> nested = half(3);
  ASSERT_TRUE(nested.has_value());
  EXPECT_FALSE(nested->has_value());

  ZarvyResult<ZarvyErrorCode> code_value = ZarvyErrorCode::Pending;
  ASSERT_TRUE(code_value.has_value());
  EXPECT_EQ(*code_value, ZarvyErrorCode::Pending);
  EXPECT_EQ(ZarvyResult<int>(ZarvyError(ZarvyErrorCode::Failed)).value_or(7), 7);
}

}  // namespace
}  // namespace vesk_base
