// Where a remote archive lies, read from the one URL text the owner gives: one ZIP file at the
// URL, or a folder of files when the text holds the marker "${filename}" before its query.
// Each file's URL is the base, one "/" and the file's relative path, with the query kept.
//
//   RemoteArchiveInfo info = RemoteArchiveInfo::parse("http://h/a/${filename}?t=1");
//   RemoteArchiveUrl u = info.url;            // kind Folder, base "http://h/a/", query "t=1"
//   u.file_name = "index";
//   VESK_TRY(vesk_async_h1::Url url, u.parse_url());   // http://h/a/index?t=1
//
// parse never fails and checks nothing; parse_url is where a malformed URL is found
// (InvalidFormat, the message quoting the base). A present query, also an empty one, replaces
// whatever query the composed text had and ends the URL in "?" + query; bytes a query may not
// hold are percent-encoded by the URL type. log_text() is the form that may be logged: the
// query's values, which may carry a signature, are left out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vesk_async_h1/http/url.h"
#include "vesk_base/base/error.h"

namespace vesk_backup {

using vesk_base::ZarvyError;
using vesk_base::ZarvyResult;

inline constexpr std::string_view kFileNameMarker = "${filename}";

struct RemoteArchiveUrl {
  std::string base_url;
  std::optional<std::string> file_name;
  std::optional<std::string> query;

  ZarvyResult<vesk_async_h1::Url> parse_url() const;
  // The base with the file name, and the query's names only.
  std::string log_text() const;
  bool operator==(const RemoteArchiveUrl&) const = default;
};

struct RemoteArchiveInfo {
  enum class Kind { ZipFile, Folder };
  Kind kind = Kind::ZipFile;
  RemoteArchiveUrl url;

  static RemoteArchiveInfo parse(std::string_view text);
};

// Whether the text's scheme, when it has one, is http or https (case ignored). A text without
// a scheme passes: parse_url refuses it with its own message.
bool remote_archive_scheme_allowed(std::string_view text);

}  // namespace vesk_backup
