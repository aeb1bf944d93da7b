// links: qor_daemon
// The `repository` array of system-config.toml from arbitrary text, through the manager's item
// reader and the HTTP and local readers: a list that reads (every item read, as a load takes
// it) is written back as [[repository]] tables and reads back as the same list, kind by kind,
// URL by URL and store by store. A named-data item is only recognised: its reader takes no key
// of the item and opens a client of its own, which the target leaves out.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "qor_daemon/config/text.h"
#include "qor_daemon/repo/http.h"
#include "qor_daemon/repo/local.h"
#include "qor_daemon/repo/manager.h"
#include "vesk_base/base/log.h"
#include "vesk_runtime/runtime.h"
#include "vesk_util_core/util/toml_helper.h"

namespace {

using qor_daemon::RepoType;

struct Item {
  RepoType type;
  std::string where;  // the URL or the store folder
  friend bool operator==(const Item&, const Item&) = default;
};

// The list the array reads as, or nothing when an item is refused.
std::optional<std::vector<Item>> read_list(const toml::table& doc) {
  static qor_daemon::RepoManager manager("/nonexistent/repo-cache");
  const toml::array* items = doc["repository"].as_array();
  if (!items) return std::nullopt;
  std::vector<Item> list;
  for (const toml::node& node : *items) {
    const toml::table* table = node.as_table();
    if (!table) return std::nullopt;
    const auto type = (*table)["type"].value<std::string>();
    if (type == "named_data") {
      list.push_back({RepoType::NamedData, {}});
      continue;
    }
    auto repo = vesk_runtime::block_on(manager.load_repo_item(*table));
    if (!repo) return std::nullopt;
    const qor_daemon::Repo& r = **repo;
    if (const auto* http = dynamic_cast<const qor_daemon::HttpRepo*>(&r)) {
      list.push_back({RepoType::Http, http->base().url().to_string()});
    } else if (const auto* local = dynamic_cast<const qor_daemon::LocalRepo*>(&r)) {
      list.push_back({RepoType::Local, local->store().string()});
    } else {
      std::abort();  // a kind the item reader does not give
    }
  }
  return list;
}

std::string written(const std::vector<Item>& list) {
  using qor_daemon::text::toml_quote;
  std::string out;
  for (const Item& it : list) {
    out += "[[repository]]\n";
    switch (it.type) {
      case RepoType::Http: out += "type = \"http\"\nurl = " + toml_quote(it.where) + "\n"; break;
      case RepoType::Local: out += "type = \"local\"\nlocal_store = " + toml_quote(it.where) + "\n"; break;
      case RepoType::NamedData: out += "type = \"named_data\"\n"; break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  auto doc = vesk_util::TomlHelper::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  auto list = read_list(*doc);
  if (!list || list->empty()) return 0;
  auto again = vesk_util::TomlHelper::parse(written(*list));
  if (!again) std::abort();
  auto back = read_list(*again);
  if (!back || *back != *list) std::abort();
  return 0;
}
