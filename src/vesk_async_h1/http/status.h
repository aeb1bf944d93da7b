// Methods and status codes of the HTTP message types.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk_async_h1 {

enum class Method : uint8_t {
  Get, Head, Post, Put, Delete, Connect, Options, Trace, Patch,
  Acl, BaselineControl, Bind, Checkin, Checkout, Copy, Label, Link, Lock, Merge, MkActivity,
  MkCalendar, MkCol, MkRedirectRef, MkWorkspace, Move, OrderPatch, Pri, PropFind, PropPatch,
  Rebind, Report, Search, Unbind, Uncheckout, Unlink, Unlock, Update, UpdateRedirectRef,
  VersionControl,
};

// The upper-case name ("GET").
std::string_view method_name(Method m);
// A known name, compared without regard to ASCII case.
std::optional<Method> parse_method(std::string_view name);

// The reason phrase of one of the 59 known status codes; nullopt for any other code.
std::optional<std::string_view> reason_phrase(uint16_t code);
inline bool is_known_status(uint16_t code) { return reason_phrase(code).has_value(); }

}  // namespace vesk_async_h1
