// The one error type of the system: a code, a message, and the foreign error it was converted
// from (kept for diagnosis, never sent). Conversions of operating-system and library errors.
//
//   return ZarvyError(ZarvyErrorCode::InvalidParam, "empty name");
//   return error_from_errno(errno, "open " + path.string());
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "vesk_base/base/error_code.h"

namespace vesk_base {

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
  ZarvyError(ZarvyErrorCode code, std::string msg) : code_(code), rep_(make_rep(std::move(msg))) {}
  // The message copied from a view: with the storage of an error that went on this thread, a
  // failure costs no allocation in the usual case.
  ZarvyError(ZarvyErrorCode code, std::string_view msg) : code_(code), rep_(make_rep(msg)) {}
  ZarvyError(ZarvyErrorCode code, const char* msg) : code_(code), rep_(make_rep(std::string_view(msg))) {}
  ZarvyError(ZarvyErrorCode code, std::string msg, ZarvyOriginError origin)
      : code_(code), rep_(make_rep(std::move(msg), std::move(origin))) {}
  // A bare text is an Unknown error with that message.
  static ZarvyError from_text(std::string msg) { return {ZarvyErrorCode::Unknown, std::move(msg)}; }

  // A copy keeps code and message and drops the origin.
  ZarvyError(const ZarvyError& o) : code_(o.code_), rep_(o.rep_ ? make_rep(std::string_view(o.rep_->msg)) : nullptr) {}
  ZarvyError& operator=(const ZarvyError& o) {
    if (this != &o) {
      code_ = o.code_;
      rep_ = o.rep_ ? make_rep(std::string_view(o.rep_->msg)) : nullptr;
    }
    return *this;
  }
  ZarvyError(ZarvyError&&) noexcept = default;
  ZarvyError& operator=(ZarvyError&&) noexcept = default;

  ZarvyErrorCode code() const { return code_; }
  const std::string& msg() const { return rep_ ? rep_->msg : empty_msg(); }
  const std::optional<ZarvyOriginError>& origin() const { return rep_ ? rep_->origin : no_origin(); }

  // "err: (" code debug ", " msg ", " origin debug ")"
  std::string to_string() const;
  // The text form as a quoted, escaped string literal.
  std::string debug_string() const;
  // {"code":"<number>","msg":"<msg>"}: the code's wire number as a JSON string, then the
  // message; the origin is never written.
  nlohmann::ordered_json encode_json() const;
  std::string encode_string() const;

 private:
  // Message and origin live behind one pointer, so that an error (and every result that may
  // hold one) stays two words: the success paths of the codecs move results, never texts.
  struct Rep {
    std::string msg;
    std::optional<ZarvyOriginError> origin;
  };
  // A few reps that went, with their message's storage, are kept on each thread for the next
  // errors made there: codecs failing input after input allocate nothing for their failures.
  struct KeepRep {
    void operator()(Rep* rep) const noexcept;
  };
  using RepPtr = std::unique_ptr<Rep, KeepRep>;
  static RepPtr make_rep(std::string msg, std::optional<ZarvyOriginError> origin = std::nullopt);
  static RepPtr make_rep(std::string_view msg);
  static RepPtr take_rep();
  static const std::string& empty_msg();
  static const std::optional<ZarvyOriginError>& no_origin();

  ZarvyErrorCode code_;
  RepPtr rep_;
};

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

}  // namespace vesk_base
