// links: vesk_backup
// The remote archive location read from any text, and the file URLs formed from it: the split
// at the first "?" and the marker's removal must hold whatever the text, a URL that forms has
// a query exactly when one was given, and the logged form never shows a query value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vesk_backup/archive_download/def.h"
#include "vesk_base/base/log.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    vesk_base::log::set_max_level(vesk_base::log::Level::Off);
    return true;
  }();
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto info = vesk_backup::RemoteArchiveInfo::parse(text);
  const size_t q = text.find('?');
  std::string_view base = text.substr(0, q);
  require(info.url.query.has_value() == (q != std::string_view::npos));
  if (q != std::string_view::npos) require(*info.url.query == text.substr(q + 1));
  require(info.url.base_url.find(vesk_backup::kFileNameMarker) == std::string::npos ||
          base.find(vesk_backup::kFileNameMarker) != std::string_view::npos);
  require((info.kind == vesk_backup::RemoteArchiveInfo::Kind::Folder) ==
          (base.find(vesk_backup::kFileNameMarker) != std::string_view::npos));
  require(info.url.base_url.size() <= base.size());

  for (const char* name : {static_cast<const char*>(nullptr), "index", "data/o#1?.zip"}) {
    vesk_backup::RemoteArchiveUrl u = info.url;
    if (name) u.file_name = name;
    auto url = u.parse_url();
    if (!url) continue;
    require(url->query().has_value() == u.query.has_value());
    vesk_backup::RemoteArchiveUrl no_query = u;
    no_query.query.reset();
    std::string log = u.log_text();
    std::string before = no_query.log_text();
    require(log.compare(0, before.size(), before) == 0);
    require(log.find('=', before.size()) == std::string::npos);
  }
  return 0;
}
