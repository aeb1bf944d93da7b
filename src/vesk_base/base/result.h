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

#include <new>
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

namespace base_internal {
// Reading the value of a failed result (or the error of a successful one) is a programming
// error: it stops the process.
[[noreturn, gnu::cold]] void result_bad_access(bool wanted_value);
}  // namespace base_internal

// A tagged union rather than std::variant: the success path (construct, test, move the value
// out, destroy) stays inline in every caller, and only the error's destruction is a call.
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
  BasicResult(U&& v) : ok_(true) {  // NOLINT
    ::new (static_cast<void*>(&v_)) T(std::forward<U>(v));
  }
  BasicResult(E e) : ok_(false) { ::new (static_cast<void*>(&e_)) E(std::move(e)); }  // NOLINT
  template <class G, std::enable_if_t<base_internal::kMakesError<G, T, E> &&
                                          !std::is_same_v<std::decay_t<G>, E>,
                                      int> = 0>
  BasicResult(G&& g) : ok_(false) {  // NOLINT
    ::new (static_cast<void*>(&e_)) E(std::forward<G>(g));
  }
  template <class... A>
  explicit BasicResult(std::in_place_t, A&&... a) : ok_(true) {
    ::new (static_cast<void*>(&v_)) T(std::forward<A>(a)...);
  }

  BasicResult(const BasicResult& o)
    requires(std::is_copy_constructible_v<T> && std::is_copy_constructible_v<E>)
      : ok_(o.ok_) {
    if (ok_) {
      ::new (static_cast<void*>(&v_)) T(o.v_);
    } else {
      ::new (static_cast<void*>(&e_)) E(o.e_);
    }
  }
  BasicResult(BasicResult&& o) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                        std::is_nothrow_move_constructible_v<E>)
      : ok_(o.ok_) {
    if (ok_) {
      ::new (static_cast<void*>(&v_)) T(std::move(o.v_));
    } else {
      ::new (static_cast<void*>(&e_)) E(std::move(o.e_));
    }
  }
  BasicResult& operator=(const BasicResult& o)
    requires(std::is_copy_constructible_v<T> && std::is_copy_assignable_v<T> && std::is_copy_constructible_v<E>)
  {
    if (this != &o) {
      if (ok_ && o.ok_) {
        v_ = o.v_;
      } else if (!ok_ && !o.ok_) {
        e_ = o.e_;
      } else {
        BasicResult tmp(o);
        destroy();
        construct_from(std::move(tmp));
      }
    }
    return *this;
  }
  BasicResult& operator=(BasicResult&& o) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                                   std::is_nothrow_move_assignable_v<T>) {
    if (this != &o) {
      if (ok_ && o.ok_) {
        v_ = std::move(o.v_);
      } else if (!ok_ && !o.ok_) {
        e_ = std::move(o.e_);
      } else {
        destroy();
        construct_from(std::move(o));
      }
    }
    return *this;
  }
  ~BasicResult() { destroy(); }

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  T& value() & { return check_value(), v_; }
  const T& value() const& { return check_value(), v_; }
  T&& value() && { return check_value(), std::move(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  E& error() & { return check_error(), e_; }
  const E& error() const& { return check_error(), e_; }
  E&& error() && { return check_error(), std::move(e_); }
  template <class U>
  T value_or(U&& d) const& { return has_value() ? value() : static_cast<T>(std::forward<U>(d)); }

 private:
  void check_value() const {
    if (!ok_) [[unlikely]] base_internal::result_bad_access(true);
  }
  void check_error() const {
    if (ok_) [[unlikely]] base_internal::result_bad_access(false);
  }
  void destroy() {
    if (ok_) [[likely]] {
      if constexpr (!std::is_trivially_destructible_v<T>) v_.~T();
    } else {
      e_.~E();
    }
  }
  void construct_from(BasicResult&& o) {
    ok_ = o.ok_;
    if (ok_) {
      ::new (static_cast<void*>(&v_)) T(std::move(o.v_));
    } else {
      ::new (static_cast<void*>(&e_)) E(std::move(o.e_));
    }
  }

  union {
    T v_;
    E e_;
  };
  bool ok_;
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
