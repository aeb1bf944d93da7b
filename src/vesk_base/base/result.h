// A value of T or an error of E, with the member names of std::expected, and the system's
// result ZarvyResult<T> = BasicResult<T, ZarvyError>. Other error types (the HTTP codec's
// HttpError) get their result the same way, and VESK_TRY / VESK_CO_TRY (try.h) work for all.
//
//   ZarvyResult<int> parse(std::string_view s) {
//     if (s.empty()) return ZarvyError(ZarvyErrorCode::InvalidParam, "empty");
//     return 42;
//   }
//   template <class T> using HttpResult = vesk_base::BasicResult<T, HttpError>;
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "vesk_base/base/zarvy_error.h"

namespace vesk_base {

namespace base_internal {
// What converts to the error (a ZarvyErrorCode to a ZarvyError, say) makes a failed result,
// unless it is the value type itself.
template <class G, class T, class E>
inline constexpr bool kMakesError =
    std::is_convertible_v<G, E> && !std::is_same_v<std::decay_t<G>, T>;
}  // namespace base_internal

template <class T, class E>
class [[nodiscard]] BasicResult {
 public:
  using value_type = T;
  using error_type = E;
  template <class U = T,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::decay_t<U>, BasicResult> &&
                                 !base_internal::kMakesError<U, T, E>,
                             int> = 0>
  BasicResult(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT
  BasicResult(E e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT
  template <class G, std::enable_if_t<base_internal::kMakesError<G, T, E> &&
                                          !std::is_same_v<std::decay_t<G>, E>,
                                      int> = 0>
  BasicResult(G&& g) : v_(std::in_place_index<1>, E(std::forward<G>(g))) {}  // NOLINT
  template <class... A>
  explicit BasicResult(std::in_place_t, A&&... a) : v_(std::in_place_index<0>, std::forward<A>(a)...) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  template <class U>
  T value_or(U&& d) const& { return has_value() ? value() : static_cast<T>(std::forward<U>(d)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] BasicResult<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  BasicResult() = default;
  BasicResult(E e) : e_(std::move(e)) {}  // NOLINT
  template <class G, std::enable_if_t<std::is_convertible_v<G, E> && !std::is_same_v<std::decay_t<G>, E>,
                                      int> = 0>
  BasicResult(G&& g) : e_(E(std::forward<G>(g))) {}  // NOLINT
  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {}
  E& error() & { return *e_; }
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }

 private:
  std::optional<E> e_;
};

// The result of every fallible operation of the system.
template <class T>
using ZarvyResult = BasicResult<T, ZarvyError>;

}  // namespace vesk_base
