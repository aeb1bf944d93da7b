/*
 * Decides which client implementation callers get, and where a directory entry may land on disk.
 * create and set_named_cache_client_factory share one mutex-guarded factory for the whole process.
 * dir_entry_dest splits the entry path and the inner path with path_components, compares them
 * component by component, and joins what remains to the destination.
 */
#include "vesk_client/named_cache_client.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "vesk_client/named_data_client.h"

namespace vesk_client {
namespace {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;

struct FactoryCell {
  std::mutex mu;
  NamedCacheClientFactory factory;
};

FactoryCell& cell() {
  static FactoryCell* c = new FactoryCell();  // never destroyed: clients may be made during exit
  return *c;
}

}  // namespace

std::shared_ptr<NamedCacheClient> NamedCacheClient::create(const NamedCacheClientConfig& config) {
  NamedCacheClientFactory factory;
  {
    std::lock_guard lock(cell().mu);
    // Copied under the lock and called after its release, so a factory may itself call create or
    // install another without deadlock.
    factory = cell().factory;
  }
  if (factory) return factory(config);
  return std::make_shared<NamedDataClient>(config);
}

namespace {

// The '/'-separated components of `path`, refused (InvalidData) when it is absolute, holds a
// NUL or has a ".." component. Empty and "." components are refused too unless `lenient`, which
// skips them (an inner path that the caller wrote, such as "web/").
ZarvyResult<std::vector<std::string_view>> path_components(std::string_view path, std::string_view what,
                                                           bool lenient) {
  // These views point into `path`, whose text must outlive the result.
  std::vector<std::string_view> parts;
  auto bad = [&](std::string_view why) {
    return ZarvyError(ZarvyErrorCode::InvalidData, fmt::format("{} '{}' {}", what, path, why));
  };
  if (!lenient && path.empty()) return bad("is empty");
  if (!path.empty() && path.front() == '/') return bad("is absolute");
  if (path.find('\0') != std::string_view::npos) return bad("holds a NUL");
  size_t start = 0;
  // `<=` lets a trailing slash yield a last, empty component: "web/" gives "web" and "", refused
  // in an entry but skipped in a lenient path.
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    // Tested ahead of the lenient case, so an inner path cannot climb either.
    if (part == "..") return bad("climbs out of its folder");
    if (part.empty() || part == ".") {
      if (!lenient) return bad("has an empty or '.' component");
    } else {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

}  // namespace

ZarvyResult<std::optional<std::filesystem::path>> dir_entry_dest(std::string_view entry_path,
                                                                 const std::optional<std::string>& inner_path,
                                                                 const std::filesystem::path& dest) {
  // Checked before selection: a malformed entry name fails even if the inner path would not select
  // it.
  VESK_TRY(std::vector<std::string_view> entry, path_components(entry_path, "dir entry path", false));
  std::vector<std::string_view> inner;
  if (inner_path) {
    VESK_TRY(inner, path_components(*inner_path, "inner path", true));
  }
  // The size test keeps std::equal from reading past a shorter entry. An empty inner path has no
  // components and so selects each entry.
  if (entry.size() < inner.size() || !std::equal(inner.begin(), inner.end(), entry.begin())) {
    return std::optional<std::filesystem::path>();
  }
  std::filesystem::path out = dest;
  // For "acl/x/y.toml" below "acl", x and y.toml are appended; an entry equal to the inner path
  // appends nothing. No component starts with "/", which would make `/=` discard dest.
  for (size_t i = inner.size(); i < entry.size(); ++i) out /= std::filesystem::path(entry[i]);
  return std::optional<std::filesystem::path>(std::move(out));
}

Task<ZarvyResult<void>> NamedDataWriter::expect_size(uint64_t) { co_return ZarvyResult<void>{}; }

NamedCacheClientFactory set_named_cache_client_factory(NamedCacheClientFactory factory) {
  std::lock_guard lock(cell().mu);
  // Affects later create calls only; clients already made are untouched.
  return std::exchange(cell().factory, std::move(factory));
}

}  // namespace vesk_client
