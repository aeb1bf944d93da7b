#include "vesk_base/base/error.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vesk_base/base/log.h"
#include "vesk_base/codec/raw/raw_types.h"

namespace vesk_base {
namespace {

constexpr std::string_view kTarget = "vesk_base::base::error";

constexpr uint16_t kMetaBase = 5000;
constexpr uint16_t kMetaMaxSub = 999;
constexpr uint16_t kDecBase = 15000;
constexpr uint16_t kDecMaxSub = 50535;

// Wire numbers of tags 0 to 66, in tag order.
constexpr std::array<uint16_t, 67> kNumbers = {
    0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,
    18,  19,  20,  21,  22,  23,  24,  25,  26,  27,  28,  29,  30,  31,  32,  33,  34,
    35,  40,  41,  42,  43,  44,  50,  60,  66,  99,  100, 101, 102, 103, 104, 106, 105,
    107, 108, 109, 110, 111, 250, 253, 254, 255, 256, 257, 258, 259, 260, 261, 262,
};

constexpr std::array<std::string_view, kZarvyErrorTagCount> kNames = {
    "Ok", "Failed", "InvalidParam", "Timeout", "NotFound", "AlreadyExists", "NotSupport",
    "ErrorState", "InvalidFormat", "Expired", "OutOfLimit", "InternalError", "PermissionDenied",
    "ConnectionRefused", "ConnectionReset", "ConnectionAborted", "NotConnected", "AddrInUse",
    "AddrNotAvailable", "Interrupted", "InvalidInput", "InvalidData", "WriteZero",
    "UnexpectedEof", "BrokenPipe", "WouldBlock", "UnSupport", "Unmatch", "ExecuteError",
    "Reject", "Ignored", "InvalidSignature", "AlreadyExistsAndSignatureMerged",
    "TargetNotFound", "Aborted", "ConnectFailed", "ConnectInterZoneFailed", "InnerPathNotFound",
    "RangeNotSatisfiable", "UserCanceled", "Conflict", "OutofSessionLimit", "Redirect",
    "MongoDBError", "SqliteError", "UrlError", "ZipError", "HttpError", "JsonError", "HexError",
    "RsaError", "CryptoError", "MpscSendError", "MpscRecvError", "IoError", "NetworkError",
    "CodeError", "UnknownWuqError", "UnknownIOError", "Unknown", "Pending", "NotChange",
    "NotMatch", "NotImplement", "NotInit", "ParseError", "NotHandled", "MetaError", "DecError",
};

constexpr uint8_t kNoTag = 0xFF;
constexpr uint16_t kMaxPlainNumber = 262;

// Number (0..262) to tag, kNoTag where no code has the number.
constexpr std::array<uint8_t, kMaxPlainNumber + 1> make_tag_by_number() {
  std::array<uint8_t, kMaxPlainNumber + 1> t{};
  for (auto& x : t) x = kNoTag;
  for (size_t tag = 0; tag < kNumbers.size(); ++tag) t[kNumbers[tag]] = static_cast<uint8_t>(tag);
  return t;
}
constexpr auto kTagByNumber = make_tag_by_number();

static_assert(kNumbers[17] == 18 && kNumbers[49] == 106 && kNumbers[50] == 105);
static_assert(kTagByNumber[17] == kNoTag && kTagByNumber[262] == 66);

// The tag of a valid number below 5000, or kNoTag.
uint8_t plain_tag(uint16_t x) { return x <= kMaxPlainNumber ? kTagByNumber[x] : kNoTag; }

void log_unknown_system_code(uint16_t x) {
  VESK_LOG_ERROR(kTarget, "unknown system error code: {} {}", x,
                 "is not the number of any system error code");
}

std::string errno_text(int err) {
  char buf[256];
  // The GNU variant returns the text, which may or may not be in buf.
  const char* t = strerror_r(err, buf, sizeof(buf));
  return t ? std::string(t) : fmt::format("os error {}", err);
}

// Rust-like debug form of a text: quoted, with quotes, backslashes and controls escaped.
void append_escaped(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

uint16_t ZarvyErrorCode::into_u16() const {
  switch (tag_) {
    case Tag::MetaError: {
      uint16_t n = sub_;
      if (n > kMetaMaxSub) {
        VESK_LOG_ERROR(kTarget, "meta error code out of limit: {}", n);
        n = kMetaMaxSub;
      }
      return static_cast<uint16_t>(kMetaBase + n);
    }
    case Tag::DecError: {
      uint16_t n = sub_;
      if (n > kDecMaxSub) {
        VESK_LOG_ERROR(kTarget, "dec error code out of limit: {}", n);
        n = kDecMaxSub;
      }
      return static_cast<uint16_t>(kDecBase + n);
    }
    default:
      return kNumbers[static_cast<uint8_t>(tag_)];
  }
}

uint16_t ZarvyErrorCode::system_code() const {
  if (tag_ == Tag::MetaError) return kMetaBase;
  if (tag_ == Tag::DecError) return kDecBase;
  return kNumbers[static_cast<uint8_t>(tag_)];
}

ZarvyErrorCode ZarvyErrorCode::from_u16(uint16_t x) {
  if (x < kMetaBase) {
    const uint8_t tag = plain_tag(x);
    if (tag != kNoTag) return ZarvyErrorCode(static_cast<Tag>(tag));
    log_unknown_system_code(x);
    return ZarvyErrorCode::Unknown;
  }
  if (x < kMetaBase + 1000) return meta_error(static_cast<uint16_t>(x - kMetaBase));
  if (x >= kDecBase) return dec_error(static_cast<uint16_t>(x - kDecBase));
  VESK_LOG_ERROR(kTarget, "unknown error code: {}", x);
  return ZarvyErrorCode::Unknown;
}

std::string ZarvyErrorCode::debug_name() const {
  std::string_view name = kNames[static_cast<uint8_t>(tag_)];
  if (has_sub(tag_)) return fmt::format("{}({})", name, sub_);
  return std::string(name);
}

std::string ZarvyErrorCode::to_string() const { return std::to_string(into_u16()); }

ZarvySystemErrorCode ZarvySystemErrorCode::from_u16(uint16_t x) {
  if (x == kMetaBase || x == kDecBase || (x < kMetaBase && plain_tag(x) != kNoTag)) {
    return ZarvySystemErrorCode(x);
  }
  log_unknown_system_code(x);
  if (x >= kMetaBase && x < kMetaBase + 1000) return ZarvySystemErrorCode(kMetaBase);
  if (x >= kDecBase) return ZarvySystemErrorCode(kDecBase);
  return ZarvySystemErrorCode(255);
}

ZarvyErrorCode ZarvySystemErrorCode::to_code() const {
  if (v_ == kMetaBase) return ZarvyErrorCode::meta_error(0);
  if (v_ == kDecBase) return ZarvyErrorCode::dec_error(0);
  const uint8_t tag = plain_tag(v_);
  // Values are only made from valid numbers.
  return tag == kNoTag ? ZarvyErrorCode::Unknown : ZarvyErrorCode(static_cast<ZarvyErrorTag>(tag));
}

std::string_view ZarvyOriginError::kind_name(Kind k) {
  static constexpr std::array<std::string_view, 16> names = {
      "IoError",      "SerdeJsonError", "HttpError",      "UrlError",       "ZipError",
      "HttpStatusCodeError", "SqliteError", "HexError",   "RsaError",       "CodeError",
      "ParseIntError", "ParseFloatError", "AddrParseError", "StripPrefixError",
      "ParseUtf8Error", "ErrorMsg",
  };
  const auto i = static_cast<size_t>(k);
  return i < names.size() ? names[i] : std::string_view("ErrorMsg");
}

std::string ZarvyError::to_string() const {
  std::string out = "err: (";
  out += code_.debug_name();
  out += ", ";
  out += msg_;
  out += ", ";
  if (!origin_) {
    out += "None";
  } else {
    out += "Some(";
    out += ZarvyOriginError::kind_name(origin_->kind);
    out += "(";
    out += origin_->debug_text;
    out += "))";
  }
  out += ")";
  return out;
}

std::string ZarvyError::debug_string() const {
  std::string out;
  append_escaped(out, to_string());
  return out;
}

nlohmann::ordered_json ZarvyError::encode_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["code"] = code_.to_string();
  j["msg"] = msg_;
  return j;
}

std::string ZarvyError::encode_string() const {
  // A message is meant to be UTF-8; one that is not must still give valid JSON, never throw.
  return encode_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ZarvyErrorCode error_code_from_errno(int err) {
  switch (err) {
    case EPERM:
    case EACCES: return ZarvyErrorCode::PermissionDenied;
    case ENOENT: return ZarvyErrorCode::NotFound;
    case EINTR: return ZarvyErrorCode::Interrupted;
    case EAGAIN: return ZarvyErrorCode::WouldBlock;
    case EEXIST: return ZarvyErrorCode::AlreadyExists;
    case EINVAL: return ZarvyErrorCode::InvalidInput;
    case EPIPE: return ZarvyErrorCode::BrokenPipe;
    case EADDRINUSE: return ZarvyErrorCode::AddrInUse;
    case EADDRNOTAVAIL: return ZarvyErrorCode::AddrNotAvailable;
    case ECONNABORTED: return ZarvyErrorCode::ConnectionAborted;
    case ECONNRESET: return ZarvyErrorCode::ConnectionReset;
    case ENOTCONN: return ZarvyErrorCode::NotConnected;
    case ETIMEDOUT: return ZarvyErrorCode::Timeout;
    case ECONNREFUSED: return ZarvyErrorCode::ConnectionRefused;
    default: return ZarvyErrorCode::UnknownIOError;
  }
}

ZarvyError error_from_errno(int err, std::string_view text) {
  std::string sys = errno_text(err);
  std::string io_text = text.empty() ? fmt::format("{} (os error {})", sys, err)
                                     : fmt::format("{}: {} (os error {})", text, sys, err);
  ZarvyOriginError origin{ZarvyOriginError::Kind::IoError, io_text, err};
  return ZarvyError(error_code_from_errno(err), "io_error: " + io_text, std::move(origin));
}

ZarvyError error_from_http_status(uint16_t status) {
  ZarvyOriginError origin{ZarvyOriginError::Kind::HttpStatusCodeError, std::to_string(status),
                          status};
  return ZarvyError(ZarvyErrorCode::HttpError, fmt::format("http status code: {}", status),
                    std::move(origin));
}

ZarvyError error_from_library(ZarvyOriginError::Kind kind, std::string_view text) {
  using K = ZarvyOriginError::Kind;
  ZarvyErrorCode code;
  std::string_view prefix;
  switch (kind) {
    case K::HttpError: code = ZarvyErrorCode::HttpError; prefix = "http_error: "; break;
    case K::StripPrefixError: code = ZarvyErrorCode::InvalidFormat; prefix = "strip_prefix_error: "; break;
    case K::SqliteError: code = ZarvyErrorCode::SqliteError; prefix = "sqlite_error: "; break;
    case K::ZipError: code = ZarvyErrorCode::ZipError; prefix = "zip_error: "; break;
    case K::HexError: code = ZarvyErrorCode::HexError; prefix = "hex error: "; break;
    case K::RsaError: code = ZarvyErrorCode::RsaError; prefix = "rsa error: "; break;
    default: return ZarvyError(ZarvyErrorCode::Unknown, std::string(text));
  }
  std::string msg(prefix);
  msg += text;
  return ZarvyError(code, std::move(msg), ZarvyOriginError{kind, std::string(text), 0});
}

// ---- Binary form of a code --------------------------------------------------------------------

ZarvyResult<MutByteSpan> RawCodec<ZarvyErrorCode>::raw_encode(const ZarvyErrorCode& c,
                                                              MutByteSpan buf, Purpose p) {
  VESK_TRY(MutByteSpan rest, VarSizeHelper::raw_encode(static_cast<uint8_t>(c.tag()), buf, p));
  if (!ZarvyErrorCode::has_sub(c.tag())) return rest;
  return RawCodec<uint16_t>::raw_encode(c.sub(), rest, p);
}

DecodeResult<ZarvyErrorCode> RawCodec<ZarvyErrorCode>::raw_decode(ByteSpan buf) {
  VESK_TRY(auto t, VarSizeHelper::raw_decode(buf));
  const size_t tag = t.first;
  if (tag < static_cast<size_t>(ZarvyErrorTag::MetaError)) {
    return std::pair<ZarvyErrorCode, ByteSpan>(ZarvyErrorCode(static_cast<ZarvyErrorTag>(tag)),
                                               t.second);
  }
  if (tag < kZarvyErrorTagCount) {
    VESK_TRY(auto n, RawCodec<uint16_t>::raw_decode(t.second));
    return std::pair<ZarvyErrorCode, ByteSpan>(
        ZarvyErrorCode(static_cast<ZarvyErrorTag>(tag), n.first), n.second);
  }
  return ZarvyError(ZarvyErrorCode::NotSupport,
                    fmt::format("file:{} line:{} NotSupport", __FILE__, __LINE__));
}

}  // namespace vesk_base
