/*
 * Translates methods and status codes to and from text by two constant tables. A method finds its
 * name with its enum value as the index, and a name finds its method by a scan whose matching
 * index is the enum value; a status code finds its phrase by a scan of pairs. The views given out
 * point at string literals, so they stay valid for the whole run.
 */
#include "vesk_async_h1/http/status.h"

#include <array>
#include <utility>

#include "vesk_async_h1/http/headers.h"

namespace vesk_async_h1 {

namespace {
// Entry i names the enumerator of value i, so the order must follow `Method`: Patch has the value
// 8 and "PATCH" stands at index 8. A name put in at one place only would shift the later ones.
constexpr std::array<std::string_view, 39> kMethodNames = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH",
    "ACL", "BASELINE-CONTROL", "BIND", "CHECKIN", "CHECKOUT", "COPY", "LABEL", "LINK", "LOCK",
    "MERGE", "MKACTIVITY", "MKCALENDAR", "MKCOL", "MKREDIRECTREF", "MKWORKSPACE", "MOVE",
    "ORDERPATCH", "PRI", "PROPFIND", "PROPPATCH", "REBIND", "REPORT", "SEARCH", "UNBIND",
    "UNCHECKOUT", "UNLINK", "UNLOCK", "UPDATE", "UPDATEREDIRECTREF", "VERSION-CONTROL",
};

constexpr std::pair<uint16_t, std::string_view> kReasons[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {103, "Early Hints"}, {200, "OK"},
    {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
    {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
    {226, "Im Used"}, {300, "Multiple Choice"}, {301, "Moved Permanently"}, {302, "Found"},
    {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"},
    {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
    {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
    {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
    {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
    {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
    {415, "Unsupported Media Type"}, {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
    {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
    {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
    {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"},
    {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
    {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
    {510, "Not Extended"}, {511, "Network Authentication Required"},
};
// Stops the build when a code is added or dropped without changing this count, which the header
// states too.
static_assert(std::size(kReasons) == 59);
}  // namespace

std::string_view method_name(Method m) { return kMethodNames[static_cast<size_t>(m)]; }

std::optional<Method> parse_method(std::string_view name) {
  // Gives nullopt for a text that matches no entry, the empty text included; "patch" matches at
  // index 8 and gives Method::Patch.
  for (size_t i = 0; i < kMethodNames.size(); ++i)
    if (eq_ignore_case(kMethodNames[i], name)) return static_cast<Method>(i);
  return std::nullopt;
}

std::optional<std::string_view> reason_phrase(uint16_t code) {
  // Gaps between listed codes are unknown too: 102 gives nullopt, though 101 and 103 are listed.
  for (const auto& [c, r] : kReasons)
    if (c == code) return r;
  return std::nullopt;
}

}  // namespace vesk_async_h1
