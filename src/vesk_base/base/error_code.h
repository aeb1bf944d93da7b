// The system's error codes: a tag (its position in the list, written by the binary codec) and a
// wire number (used in JSON bodies and protocol fields); MetaError and DecError carry a
// sub-number.
//
//   ZarvyErrorCode c = ZarvyErrorCode::NotFound;
//   c.into_u16();                          // 4
//   ZarvyErrorCode::meta_error(3).into_u16();   // 5003
#pragma once

#include <cstdint>
#include <string>

namespace vesk_base {

// The codes in tag order, each with its wire number; MetaError and DecError give the base of
// their numbers. This list is the only place a code is named: the tags, the constants, the
// names and the numbers are all made from it.
#define VESK_ZARVY_ERROR_CODES(X)                                                              \
  X(Ok, 0) X(Failed, 1) X(InvalidParam, 2) X(Timeout, 3) X(NotFound, 4) X(AlreadyExists, 5)     \
  X(NotSupport, 6) X(ErrorState, 7) X(InvalidFormat, 8) X(Expired, 9) X(OutOfLimit, 10)         \
  X(InternalError, 11) X(PermissionDenied, 12) X(ConnectionRefused, 13) X(ConnectionReset, 14)  \
  X(ConnectionAborted, 15) X(NotConnected, 16) X(AddrInUse, 18) X(AddrNotAvailable, 19)         \
  X(Interrupted, 20) X(InvalidInput, 21) X(InvalidData, 22) X(WriteZero, 23)                    \
  X(UnexpectedEof, 24) X(BrokenPipe, 25) X(WouldBlock, 26) X(UnSupport, 27) X(Unmatch, 28)      \
  X(ExecuteError, 29) X(Reject, 30) X(Ignored, 31) X(InvalidSignature, 32)                      \
  X(AlreadyExistsAndSignatureMerged, 33) X(TargetNotFound, 34) X(Aborted, 35)                   \
  X(ConnectFailed, 40) X(ConnectInterZoneFailed, 41) X(InnerPathNotFound, 42)                   \
  X(RangeNotSatisfiable, 43) X(UserCanceled, 44) X(Conflict, 50) X(OutofSessionLimit, 60)       \
  X(Redirect, 66) X(MongoDBError, 99) X(SqliteError, 100) X(UrlError, 101) X(ZipError, 102)     \
  X(HttpError, 103) X(JsonError, 104) X(HexError, 106) X(RsaError, 105) X(CryptoError, 107)     \
  X(MpscSendError, 108) X(MpscRecvError, 109) X(IoError, 110) X(NetworkError, 111)              \
  X(CodeError, 250) X(UnknownWuqError, 253) X(UnknownIOError, 254) X(Unknown, 255)              \
  X(Pending, 256) X(NotChange, 257) X(NotMatch, 258) X(NotImplement, 259) X(NotInit, 260)       \
  X(ParseError, 261) X(NotHandled, 262) X(MetaError, 5000) X(DecError, 15000)

// The enumerator value is the tag.
enum class ZarvyErrorTag : uint8_t {
#define VESK_ERROR_TAG(name, number) name,
  VESK_ZARVY_ERROR_CODES(VESK_ERROR_TAG)
#undef VESK_ERROR_TAG
};

inline constexpr uint8_t kZarvyErrorTagCount = 0
#define VESK_ERROR_COUNT(name, number) +1
    VESK_ZARVY_ERROR_CODES(VESK_ERROR_COUNT)
#undef VESK_ERROR_COUNT
    ;
static_assert(kZarvyErrorTagCount == 69 && ZarvyErrorTag::DecError == ZarvyErrorTag{68},
              "the codes are written by their position: never reorder or drop one");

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

#define VESK_ERROR_CODE_CONSTANT(name, number) static const ZarvyErrorCode name;
  VESK_ZARVY_ERROR_CODES(VESK_ERROR_CODE_CONSTANT)
#undef VESK_ERROR_CODE_CONSTANT

 private:
  Tag tag_ = Tag::Ok;
  uint16_t sub_ = 0;
};

#define VESK_ERROR_CODE_DEFINE(name, number) \
  inline constexpr ZarvyErrorCode ZarvyErrorCode::name{ZarvyErrorTag::name};
VESK_ZARVY_ERROR_CODES(VESK_ERROR_CODE_DEFINE)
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

}  // namespace vesk_base
