#include "vesk_base/base/zarvy_error.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vesk_base/base/text.h"

#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace vesk_base {
namespace {

std::string errno_text(int err) {
  char buf[256];
  // The GNU variant returns the text, which may or may not be in buf.
  const char* t = strerror_r(err, buf, sizeof(buf));
  return t ? std::string(t) : fmt::format("os error {}", err);
}


}  // namespace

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

namespace {

// The reps kept on this thread, each message holding at most kMaxKeptMsg bytes of storage so
// that one long message keeps no large block alive. A kept message's storage is poisoned for
// the address sanitizer, so that reading the text of an error after it went is still found;
// the rep itself is not, as the leak checker looks for pointers only in memory that is not.
constexpr size_t kKeptReps = 4;
constexpr size_t kMaxKeptMsg = 256;
thread_local void* t_kept[kKeptReps];
thread_local size_t t_kept_count = 0;
thread_local bool t_kept_gone = false;

}  // namespace

ZarvyError::RepPtr ZarvyError::take_rep() {
  if (t_kept_count == 0) return RepPtr(new Rep);
  auto* rep = static_cast<Rep*>(t_kept[--t_kept_count]);
  ASAN_UNPOISON_MEMORY_REGION(rep->msg.data(), rep->msg.capacity() + 1);
  return RepPtr(rep);
}

void ZarvyError::KeepRep::operator()(Rep* rep) const noexcept {
  // Ends the thread's keeping: the kept reps go with it.
  struct Owner {
    ~Owner() {
      while (t_kept_count != 0) {
        auto* kept = static_cast<Rep*>(t_kept[--t_kept_count]);
        ASAN_UNPOISON_MEMORY_REGION(kept->msg.data(), kept->msg.capacity() + 1);
        delete kept;
      }
      t_kept_gone = true;
    }
  };
  static thread_local Owner t_owner;  // made, and its freeing registered, at the thread's first error
  (void)t_owner;
  if (t_kept_count == kKeptReps || t_kept_gone || rep->msg.capacity() > kMaxKeptMsg) {
    delete rep;
    return;
  }
  rep->origin.reset();
  rep->msg.clear();
  ASAN_POISON_MEMORY_REGION(rep->msg.data(), rep->msg.capacity() + 1);
  t_kept[t_kept_count++] = rep;
}

ZarvyError::RepPtr ZarvyError::make_rep(std::string msg, std::optional<ZarvyOriginError> origin) {
  if (msg.empty() && !origin) return nullptr;  // a bare code needs no storage
  RepPtr rep = take_rep();
  // Copied where the kept storage holds it, so that storage stays in use.
  if (rep->msg.capacity() >= msg.size()) {
    rep->msg.assign(msg);
  } else {
    rep->msg = std::move(msg);
  }
  rep->origin = std::move(origin);
  return rep;
}

ZarvyError::RepPtr ZarvyError::make_rep(std::string_view msg) {
  if (msg.empty()) return nullptr;
  RepPtr rep = take_rep();
  rep->msg.assign(msg);
  return rep;
}

const std::string& ZarvyError::empty_msg() {
  static const std::string kEmpty;
  return kEmpty;
}

const std::optional<ZarvyOriginError>& ZarvyError::no_origin() {
  static const std::optional<ZarvyOriginError> kNone;
  return kNone;
}

std::string ZarvyError::to_string() const {
  std::string out = "err: (";
  out += code_.debug_name();
  out += ", ";
  out += msg();
  out += ", ";
  const auto& origin_ = origin();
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
  append_debug_quoted(out, to_string());
  return out;
}

nlohmann::ordered_json ZarvyError::encode_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["code"] = code_.to_string();
  j["msg"] = msg();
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

}  // namespace vesk_base
