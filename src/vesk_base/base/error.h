// The one error type of the system and the value-or-error result that every fallible
// operation returns.
//
//   ZarvyResult<int> parse(std::string_view s) {
//     if (s.empty()) return ZarvyError(ZarvyErrorCode::InvalidParam, "empty");
//     return 42;
//   }
//   ZarvyResult<void> caller() { VESK_TRY(int v, parse("x")); ... return {}; }
//
// A code has a tag (its position in the list, written by the binary codec) and a wire number
// (used in JSON bodies and protocol fields); MetaError and DecError carry a sub-number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace vesk_base {

// Members in tag order; the enumerator value is the tag.
enum class ZarvyErrorTag : uint8_t {
  Ok, Failed, InvalidParam, Timeout, NotFound, AlreadyExists, NotSupport, ErrorState,
  InvalidFormat, Expired, OutOfLimit, InternalError, PermissionDenied, ConnectionRefused,
  ConnectionReset, ConnectionAborted, NotConnected, AddrInUse, AddrNotAvailable, Interrupted,
  InvalidInput, InvalidData, WriteZero, UnexpectedEof, BrokenPipe, WouldBlock, UnSupport,
  Unmatch, ExecuteError, Reject, Ignored, InvalidSignature, AlreadyExistsAndSignatureMerged,
  TargetNotFound, Aborted, ConnectFailed, ConnectInterZoneFailed, InnerPathNotFound,
  RangeNotSatisfiable, UserCanceled, Conflict, OutofSessionLimit, Redirect, MongoDBError,
  SqliteError, UrlError, ZipError, HttpError, JsonError, HexError, RsaError, CryptoError,
  MpscSendError, MpscRecvError, IoError, NetworkError, CodeError, UnknownWuqError,
  UnknownIOError, Unknown, Pending, NotChange, NotMatch, NotImplement, NotInit, ParseError,
  NotHandled, MetaError, DecError,
};

inline constexpr uint8_t kZarvyErrorTagCount = 69;

// A code: a tag plus, for MetaError and DecError only, the sub-number n.
// Comparable by value; `ZarvyErrorCode::NotFound` reads like an enumerator.
class ZarvyErrorCode {
 public:
  using Tag = ZarvyErrorTag;
  constexpr ZarvyErrorCode() = default;
  constexpr ZarvyErrorCode(Tag tag, uint16_t sub = 0) : tag_(tag), sub_(has_sub(tag) ? sub : 0) {}

  static constexpr ZarvyErrorCode meta_error(uint16_t n) { return {Tag::MetaError, n}; }
  static constexpr ZarvyErrorCode dec_error(uint16_t n) { return {Tag::DecError, n}; }

  constexpr Tag tag() const { return tag_; }
  constexpr uint16_t sub() const { return sub_; }
  static constexpr bool has_sub(Tag t) { return t == Tag::MetaError || t == Tag::DecError; }

  // The wire number: MetaError is 5000 + n (n clamped to 999), DecError 15000 + n (n clamped to
  // 50535); clamping is logged.
  uint16_t into_u16() const;
  // The numbered form without sub-number: 5000 for any MetaError, 15000 for any DecError.
  uint16_t system_code() const;
  // Number to code; unknown numbers log and give Unknown.
  static ZarvyErrorCode from_u16(uint16_t number);

  // Debug form: the name, MetaError(3) for data-carrying codes.
  std::string debug_name() const;
  // Display form: the wire number in decimal.
  std::string to_string() const;

  friend constexpr bool operator==(ZarvyErrorCode a, ZarvyErrorCode b) = default;

#define VESK_ERROR_CODE_CONSTANT(name) static const ZarvyErrorCode name;
  VESK_ERROR_CODE_CONSTANT(Ok) VESK_ERROR_CODE_CONSTANT(Failed) VESK_ERROR_CODE_CONSTANT(InvalidParam)
  VESK_ERROR_CODE_CONSTANT(Timeout) VESK_ERROR_CODE_CONSTANT(NotFound) VESK_ERROR_CODE_CONSTANT(AlreadyExists)
  VESK_ERROR_CODE_CONSTANT(NotSupport) VESK_ERROR_CODE_CONSTANT(ErrorState) VESK_ERROR_CODE_CONSTANT(InvalidFormat)
  VESK_ERROR_CODE_CONSTANT(Expired) VESK_ERROR_CODE_CONSTANT(OutOfLimit) VESK_ERROR_CODE_CONSTANT(InternalError)
  VESK_ERROR_CODE_CONSTANT(PermissionDenied) VESK_ERROR_CODE_CONSTANT(ConnectionRefused)
  VESK_ERROR_CODE_CONSTANT(ConnectionReset) VESK_ERROR_CODE_CONSTANT(ConnectionAborted)
  VESK_ERROR_CODE_CONSTANT(NotConnected) VESK_ERROR_CODE_CONSTANT(AddrInUse) VESK_ERROR_CODE_CONSTANT(AddrNotAvailable)
  VESK_ERROR_CODE_CONSTANT(Interrupted) VESK_ERROR_CODE_CONSTANT(InvalidInput) VESK_ERROR_CODE_CONSTANT(InvalidData)
  VESK_ERROR_CODE_CONSTANT(WriteZero) VESK_ERROR_CODE_CONSTANT(UnexpectedEof) VESK_ERROR_CODE_CONSTANT(BrokenPipe)
  VESK_ERROR_CODE_CONSTANT(WouldBlock) VESK_ERROR_CODE_CONSTANT(UnSupport) VESK_ERROR_CODE_CONSTANT(Unmatch)
  VESK_ERROR_CODE_CONSTANT(ExecuteError) VESK_ERROR_CODE_CONSTANT(Reject) VESK_ERROR_CODE_CONSTANT(Ignored)
  VESK_ERROR_CODE_CONSTANT(InvalidSignature) VESK_ERROR_CODE_CONSTANT(AlreadyExistsAndSignatureMerged)
  VESK_ERROR_CODE_CONSTANT(TargetNotFound) VESK_ERROR_CODE_CONSTANT(Aborted) VESK_ERROR_CODE_CONSTANT(ConnectFailed)
  VESK_ERROR_CODE_CONSTANT(ConnectInterZoneFailed) VESK_ERROR_CODE_CONSTANT(InnerPathNotFound)
  VESK_ERROR_CODE_CONSTANT(RangeNotSatisfiable) VESK_ERROR_CODE_CONSTANT(UserCanceled) VESK_ERROR_CODE_CONSTANT(Conflict)
  VESK_ERROR_CODE_CONSTANT(OutofSessionLimit) VESK_ERROR_CODE_CONSTANT(Redirect) VESK_ERROR_CODE_CONSTANT(MongoDBError)
  VESK_ERROR_CODE_CONSTANT(SqliteError) VESK_ERROR_CODE_CONSTANT(UrlError) VESK_ERROR_CODE_CONSTANT(ZipError)
  VESK_ERROR_CODE_CONSTANT(HttpError) VESK_ERROR_CODE_CONSTANT(JsonError) VESK_ERROR_CODE_CONSTANT(HexError)
  VESK_ERROR_CODE_CONSTANT(RsaError) VESK_ERROR_CODE_CONSTANT(CryptoError) VESK_ERROR_CODE_CONSTANT(MpscSendError)
  VESK_ERROR_CODE_CONSTANT(MpscRecvError) VESK_ERROR_CODE_CONSTANT(IoError) VESK_ERROR_CODE_CONSTANT(NetworkError)
  VESK_ERROR_CODE_CONSTANT(CodeError) VESK_ERROR_CODE_CONSTANT(UnknownWuqError) VESK_ERROR_CODE_CONSTANT(UnknownIOError)
  VESK_ERROR_CODE_CONSTANT(Unknown) VESK_ERROR_CODE_CONSTANT(Pending) VESK_ERROR_CODE_CONSTANT(NotChange)
  VESK_ERROR_CODE_CONSTANT(NotMatch) VESK_ERROR_CODE_CONSTANT(NotImplement) VESK_ERROR_CODE_CONSTANT(NotInit)
  VESK_ERROR_CODE_CONSTANT(ParseError) VESK_ERROR_CODE_CONSTANT(NotHandled)
#undef VESK_ERROR_CODE_CONSTANT

 private:
  Tag tag_ = Tag::Ok;
  uint16_t sub_ = 0;
};

#define VESK_ERROR_CODE_DEFINE(name) inline constexpr ZarvyErrorCode ZarvyErrorCode::name{ZarvyErrorTag::name};
VESK_ERROR_CODE_DEFINE(Ok) VESK_ERROR_CODE_DEFINE(Failed) VESK_ERROR_CODE_DEFINE(InvalidParam)
VESK_ERROR_CODE_DEFINE(Timeout) VESK_ERROR_CODE_DEFINE(NotFound) VESK_ERROR_CODE_DEFINE(AlreadyExists)
VESK_ERROR_CODE_DEFINE(NotSupport) VESK_ERROR_CODE_DEFINE(ErrorState) VESK_ERROR_CODE_DEFINE(InvalidFormat)
VESK_ERROR_CODE_DEFINE(Expired) VESK_ERROR_CODE_DEFINE(OutOfLimit) VESK_ERROR_CODE_DEFINE(InternalError)
VESK_ERROR_CODE_DEFINE(PermissionDenied) VESK_ERROR_CODE_DEFINE(ConnectionRefused)
VESK_ERROR_CODE_DEFINE(ConnectionReset) VESK_ERROR_CODE_DEFINE(ConnectionAborted)
VESK_ERROR_CODE_DEFINE(NotConnected) VESK_ERROR_CODE_DEFINE(AddrInUse) VESK_ERROR_CODE_DEFINE(AddrNotAvailable)
VESK_ERROR_CODE_DEFINE(Interrupted) VESK_ERROR_CODE_DEFINE(InvalidInput) VESK_ERROR_CODE_DEFINE(InvalidData)
VESK_ERROR_CODE_DEFINE(WriteZero) VESK_ERROR_CODE_DEFINE(UnexpectedEof) VESK_ERROR_CODE_DEFINE(BrokenPipe)
VESK_ERROR_CODE_DEFINE(WouldBlock) VESK_ERROR_CODE_DEFINE(UnSupport) VESK_ERROR_CODE_DEFINE(Unmatch)
VESK_ERROR_CODE_DEFINE(ExecuteError) VESK_ERROR_CODE_DEFINE(Reject) VESK_ERROR_CODE_DEFINE(Ignored)
VESK_ERROR_CODE_DEFINE(InvalidSignature) VESK_ERROR_CODE_DEFINE(AlreadyExistsAndSignatureMerged)
VESK_ERROR_CODE_DEFINE(TargetNotFound) VESK_ERROR_CODE_DEFINE(Aborted) VESK_ERROR_CODE_DEFINE(ConnectFailed)
VESK_ERROR_CODE_DEFINE(ConnectInterZoneFailed) VESK_ERROR_CODE_DEFINE(InnerPathNotFound)
VESK_ERROR_CODE_DEFINE(RangeNotSatisfiable) VESK_ERROR_CODE_DEFINE(UserCanceled) VESK_ERROR_CODE_DEFINE(Conflict)
VESK_ERROR_CODE_DEFINE(OutofSessionLimit) VESK_ERROR_CODE_DEFINE(Redirect) VESK_ERROR_CODE_DEFINE(MongoDBError)
VESK_ERROR_CODE_DEFINE(SqliteError) VESK_ERROR_CODE_DEFINE(UrlError) VESK_ERROR_CODE_DEFINE(ZipError)
VESK_ERROR_CODE_DEFINE(HttpError) VESK_ERROR_CODE_DEFINE(JsonError) VESK_ERROR_CODE_DEFINE(HexError)
VESK_ERROR_CODE_DEFINE(RsaError) VESK_ERROR_CODE_DEFINE(CryptoError) VESK_ERROR_CODE_DEFINE(MpscSendError)
VESK_ERROR_CODE_DEFINE(MpscRecvError) VESK_ERROR_CODE_DEFINE(IoError) VESK_ERROR_CODE_DEFINE(NetworkError)
VESK_ERROR_CODE_DEFINE(CodeError) VESK_ERROR_CODE_DEFINE(UnknownWuqError) VESK_ERROR_CODE_DEFINE(UnknownIOError)
VESK_ERROR_CODE_DEFINE(Unknown) VESK_ERROR_CODE_DEFINE(Pending) VESK_ERROR_CODE_DEFINE(NotChange)
VESK_ERROR_CODE_DEFINE(NotMatch) VESK_ERROR_CODE_DEFINE(NotImplement) VESK_ERROR_CODE_DEFINE(NotInit)
VESK_ERROR_CODE_DEFINE(ParseError) VESK_ERROR_CODE_DEFINE(NotHandled)
#undef VESK_ERROR_CODE_DEFINE

// The numbered form of a code, without sub-number: every wire number of tags 0 to 66, plus 5000
// for any MetaError and 15000 for any DecError. Its value is its number.
class ZarvySystemErrorCode {
 public:
  constexpr ZarvySystemErrorCode() = default;
  constexpr uint16_t value() const { return v_; }
  // A valid number gives itself; any other is logged and gives 5000 (5000..5999), 15000
  // (15000 and above) or 255 (Unknown).
  static ZarvySystemErrorCode from_u16(uint16_t number);
  static ZarvySystemErrorCode from_code(ZarvyErrorCode code) { return ZarvySystemErrorCode(code.system_code()); }
  // The code with this number; 5000 and 15000 give MetaError and DecError with n = 0.
  ZarvyErrorCode to_code() const;
  friend constexpr bool operator==(ZarvySystemErrorCode, ZarvySystemErrorCode) = default;

 private:
  constexpr explicit ZarvySystemErrorCode(uint16_t v) : v_(v) {}
  uint16_t v_ = 0;
};

// Selects a code when an error is made: a system code, or MetaError / DecError with n.
class ZarvyErrorCodeEx {
 public:
  ZarvyErrorCodeEx(ZarvySystemErrorCode c) : code_(c.to_code()) {}  // NOLINT
  static constexpr ZarvyErrorCodeEx meta_error(uint16_t n) { return ZarvyErrorCodeEx(ZarvyErrorCode::meta_error(n)); }
  static constexpr ZarvyErrorCodeEx dec_error(uint16_t n) { return ZarvyErrorCodeEx(ZarvyErrorCode::dec_error(n)); }
  constexpr ZarvyErrorCode to_code() const { return code_; }
  constexpr operator ZarvyErrorCode() const { return code_; }  // NOLINT

 private:
  constexpr explicit ZarvyErrorCodeEx(ZarvyErrorCode c) : code_(c) {}
  ZarvyErrorCode code_;
};

// The foreign error an error was converted from, kept for diagnosis only: it never travels.
struct ZarvyOriginError {
  enum class Kind : uint8_t {
    IoError, SerdeJsonError, HttpError, UrlError, ZipError, HttpStatusCodeError, SqliteError,
    HexError, RsaError, CodeError, ParseIntError, ParseFloatError, AddrParseError,
    StripPrefixError, ParseUtf8Error, ErrorMsg,
  };
  Kind kind = Kind::ErrorMsg;
  std::string debug_text;  // the foreign error's own debug text
  int64_t number = 0;      // errno for IoError, the status for HttpStatusCodeError, the code for CodeError

  static std::string_view kind_name(Kind k);
};

class [[nodiscard]] ZarvyError {
 public:
  ZarvyError() = default;
  ZarvyError(ZarvyErrorCode code) : code_(code) {}  // NOLINT: a code converts to an error
  ZarvyError(ZarvyErrorCode code, std::string msg) : code_(code), msg_(std::move(msg)) {}
  ZarvyError(ZarvyErrorCode code, std::string msg, ZarvyOriginError origin)
      : code_(code), msg_(std::move(msg)), origin_(std::move(origin)) {}
  // A bare text is an Unknown error with that message.
  static ZarvyError from_text(std::string msg) { return {ZarvyErrorCode::Unknown, std::move(msg)}; }

  // A copy keeps code and message and drops the origin.
  ZarvyError(const ZarvyError& o) : code_(o.code_), msg_(o.msg_) {}
  ZarvyError& operator=(const ZarvyError& o) {
    code_ = o.code_;
    msg_ = o.msg_;
    origin_.reset();
    return *this;
  }
  ZarvyError(ZarvyError&&) noexcept = default;
  ZarvyError& operator=(ZarvyError&&) noexcept = default;

  ZarvyErrorCode code() const { return code_; }
  const std::string& msg() const { return msg_; }
  const std::optional<ZarvyOriginError>& origin() const { return origin_; }

  // "err: (" code debug ", " msg ", " origin debug ")"
  std::string to_string() const;
  // The text form as a quoted, escaped string literal.
  std::string debug_string() const;
  // {"code":"<number>","msg":"<msg>"}: the code's wire number as a JSON string, then the
  // message; the origin is never written.
  nlohmann::ordered_json encode_json() const;
  std::string encode_string() const;

 private:
  ZarvyErrorCode code_;
  std::string msg_;
  std::optional<ZarvyOriginError> origin_;
};

// Conversions of foreign errors (each prefixes the message with its kind, keeps the origin).
// From an operating-system error number (errno), with the library's own text.
// The code follows the Linux error number; the message is "io_error: " + the text (the
// system's description of the number when no text is given).
ZarvyError error_from_errno(int err, std::string_view text = {});
// The errno table alone: the code an I/O error with this number converts to.
ZarvyErrorCode error_code_from_errno(int err);
// HttpError, "http status code: " + status, origin HttpStatusCodeError.
ZarvyError error_from_http_status(uint16_t status);
// The library errors with a fixed code and message prefix: HttpError ("http_error: "),
// StripPrefixError (InvalidFormat, "strip_prefix_error: "), SqliteError ("sqlite_error: "),
// ZipError ("zip_error: "), HexError ("hex error: "), RsaError ("rsa error: "). `text` is the
// library's own text; it also becomes the origin's debug text. Other kinds give Unknown.
ZarvyError error_from_library(ZarvyOriginError::Kind kind, std::string_view text);

// A value of T or a ZarvyError, with the member names of std::expected.
template <class T>
class [[nodiscard]] ZarvyResult {
 public:
  using value_type = T;
  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, ZarvyResult> &&
                                              !std::is_same_v<std::decay_t<U>, ZarvyError> &&
                                              !std::is_same_v<std::decay_t<U>, ZarvyErrorCode>,
                                          int> = 0>
  ZarvyResult(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT
  ZarvyResult(ZarvyError e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT
  ZarvyResult(ZarvyErrorCode c) : v_(std::in_place_index<1>, ZarvyError(c)) {}  // NOLINT
  template <class... A>
  explicit ZarvyResult(std::in_place_t, A&&... a) : v_(std::in_place_index<0>, std::forward<A>(a)...) {}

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
  ZarvyError& error() & { return std::get<1>(v_); }
  const ZarvyError& error() const& { return std::get<1>(v_); }
  ZarvyError&& error() && { return std::get<1>(std::move(v_)); }
  template <class U>
  T value_or(U&& d) const& { return has_value() ? value() : static_cast<T>(std::forward<U>(d)); }

 private:
  std::variant<T, ZarvyError> v_;
};

template <>
class [[nodiscard]] ZarvyResult<void> {
 public:
  using value_type = void;
  ZarvyResult() = default;
  ZarvyResult(ZarvyError e) : e_(std::move(e)) {}  // NOLINT
  ZarvyResult(ZarvyErrorCode c) : e_(ZarvyError(c)) {}  // NOLINT
  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {}
  ZarvyError& error() & { return *e_; }
  const ZarvyError& error() const& { return *e_; }
  ZarvyError&& error() && { return std::move(*e_); }

 private:
  std::optional<ZarvyError> e_;
};

}  // namespace vesk_base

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
