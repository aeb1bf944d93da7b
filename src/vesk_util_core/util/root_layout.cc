/*
 * Builds the paths that depend on an isolate or file name, and keeps the one layout made from the
 * process root.
 */
#include "vesk_util_core/util/root_layout.h"

#include <string>

#include "vesk_util_core/util/path_util.h"

namespace vesk_util {

RootLayout RootLayout::current() { return RootLayout(get_vesk_root_path()); }

std::filesystem::path RootLayout::desc_file(std::string_view name) const {
  // Appended as text, so "a.b" becomes "a.b.desc".
  std::string file(name);
  file += ".desc";
  return desc_dir() / file;
}

std::filesystem::path RootLayout::isolate_data_dir(std::string_view isolate) const {
  // Joining an empty isolate would add a trailing slash, giving "/r/data/" rather than "/r/data".
  return isolate.empty() ? data_dir() : data_dir() / isolate;
}

std::filesystem::path RootLayout::chunk_cache_dir(std::string_view isolate) const {
  return data_dir() / "chunk-cache" / (isolate.empty() ? std::string_view("default") : isolate);
}

const RootLayout& root_layout() {
  // A function-local static: concurrent first users wait for the one construction.
  static const RootLayout* layout = new RootLayout(RootLayout::current());  // never destroyed
  return *layout;
}

}  // namespace vesk_util
