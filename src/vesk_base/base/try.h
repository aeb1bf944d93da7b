// Early return of a failed result, for any BasicResult (ZarvyResult, HttpResult, ...): the
// error of the failed result is returned as it is, so the caller's result must share its error
// type.
//
//   ZarvyResult<void> caller() { VESK_TRY(int v, parse("x")); VESK_TRY(check(v)); return {}; }
//   Task<ZarvyResult<void>> co_caller() { VESK_CO_TRY(auto r, co_await fetch()); co_return {}; }
#pragma once

#include <utility>

#define VESK_CONCAT_INNER(a, b) a##b
#define VESK_CONCAT(a, b) VESK_CONCAT_INNER(a, b)

// VESK_TRY(expr): return the error of a failed result.
// VESK_TRY(decl, expr): also bind the value (`VESK_TRY(auto v, f())`).
#define VESK_TRY_1(expr)                                              \
  do {                                                                \
    auto&& vesk_try_r_ = (expr);                                      \
    if (!vesk_try_r_.has_value()) return std::move(vesk_try_r_).error(); \
  } while (0)
#define VESK_TRY_2(decl, expr) VESK_TRY_2_IMPL(decl, expr, VESK_CONCAT(vesk_try_r_, __LINE__))
#define VESK_TRY_2_IMPL(decl, expr, tmp)                   \
  auto tmp = (expr);                                       \
  if (!tmp.has_value()) return std::move(tmp).error();     \
  decl = std::move(tmp).value()
#define VESK_CO_TRY_1(expr)                                              \
  do {                                                                   \
    auto&& vesk_try_r_ = (expr);                                         \
    if (!vesk_try_r_.has_value()) co_return std::move(vesk_try_r_).error(); \
  } while (0)
#define VESK_CO_TRY_2(decl, expr) VESK_CO_TRY_2_IMPL(decl, expr, VESK_CONCAT(vesk_co_try_r_, __LINE__))
#define VESK_CO_TRY_2_IMPL(decl, expr, tmp)                   \
  auto tmp = (expr);                                          \
  if (!tmp.has_value()) co_return std::move(tmp).error();     \
  decl = std::move(tmp).value()
#define VESK_GET_TRY_MACRO(_1, _2, NAME, ...) NAME
#define VESK_TRY(...) VESK_GET_TRY_MACRO(__VA_ARGS__, VESK_TRY_2, VESK_TRY_1)(__VA_ARGS__)
#define VESK_CO_TRY(...) VESK_GET_TRY_MACRO(__VA_ARGS__, VESK_CO_TRY_2, VESK_CO_TRY_1)(__VA_ARGS__)
