// Failure reports of the named-object codec: every fallible step passes its result through a
// report that, on failure, writes one error record naming the step, the error, the object type
// and its type code, then hands the very same error on. What is decoded comes from remotes as
// often as they like, so each step's record is written at most once a second, the next one
// saying how many were left out.
//
//   VESK_OBJ_TRY(auto r, decode_u8(buf), kObjectImplTarget,
//                "NamedObjectDesc<T>::raw_decode/version error:", T::obj_type());
//   // logs "NamedObjectDesc<T>::raw_decode/version error:err: (OutOfLimit, ...), obj_type:6,
//   //       obj_type_code:UnionAccount" and returns the error when the read failed
//
// Nothing is formatted while error records are disabled.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "vesk_base/base/error.h"
#include "vesk_base/base/log.h"

namespace vesk_base {

inline constexpr const char* kObjectTarget = "vesk_base::objects::object";
inline constexpr const char* kObjectImplTarget = "vesk_base::objects::object_impl";
inline constexpr const char* kObjectSignsTarget = "vesk_base::objects::object_signs";

// The name of the type code of a 16-bit object type: "Device" ... "Contract" for 1 to 15,
// "Custom" for every other number.
std::string_view obj_type_code_name(uint16_t obj_type);

namespace objects_internal {
// "<step><error text>, obj_type:<n>, obj_type_code:<name>" at error level.
[[gnu::cold]] void emit_step(const char* target, std::string_view step, const ZarvyError& e,
                             uint16_t obj_type) noexcept;
// "<step><error text>" at error level.
[[gnu::cold]] void emit_plain(const char* target, std::string_view step, const ZarvyError& e) noexcept;
}  // namespace objects_internal

// Reports a failed step of the codec instance whose object type is `obj_type`; the error passes
// through untouched.
inline void report_step_failure(const char* target, std::string_view step, const ZarvyError& e,
                                uint16_t obj_type) {
  if (log::enabled(log::Level::Error)) objects_internal::emit_step(target, step, e, obj_type);
}
inline void report_plain_failure(const char* target, std::string_view step, const ZarvyError& e) {
  if (log::enabled(log::Level::Error)) objects_internal::emit_plain(target, step, e);
}

// The report as a value pass-through, for the description content type T.
template <class T, class R>
R report_step_error(std::string_view step, R result) {
  if (!result.has_value()) report_step_failure(kObjectImplTarget, step, result.error(), T::obj_type());
  return result;
}

}  // namespace vesk_base

// VESK_OBJ_TRY(decl, expr, target, step, obj_type): run a step, report and return its failure,
// otherwise bind its value.
#define VESK_OBJ_TRY(decl, expr, target, step, obj_type) \
  VESK_OBJ_TRY_IMPL(decl, expr, target, step, obj_type, VESK_CONCAT(vesk_obj_r_, __LINE__))
#define VESK_OBJ_TRY_IMPL(decl, expr, target, step, obj_type, tmp)                 \
  auto tmp = (expr);                                                               \
  if (!tmp.has_value()) {                                                          \
    ::vesk_base::report_step_failure(target, step, tmp.error(), obj_type);         \
    return std::move(tmp).error();                                                 \
  }                                                                                \
  decl = std::move(tmp).value()
// VESK_OBJ_TRY_PLAIN(decl, expr, target, step): the same with the record "<step><error>".
#define VESK_OBJ_TRY_PLAIN(decl, expr, target, step) \
  VESK_OBJ_TRY_PLAIN_IMPL(decl, expr, target, step, VESK_CONCAT(vesk_obj_p_, __LINE__))
#define VESK_OBJ_TRY_PLAIN_IMPL(decl, expr, target, step, tmp)                     \
  auto tmp = (expr);                                                               \
  if (!tmp.has_value()) {                                                          \
    ::vesk_base::report_plain_failure(target, step, tmp.error());                  \
    return std::move(tmp).error();                                                 \
  }                                                                                \
  decl = std::move(tmp).value()
