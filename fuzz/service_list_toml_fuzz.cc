// links: qor_daemon
// The service-list text generator on arbitrary entries: the entries cut from the input, sorted
// by name and written as device-config.toml, read back as the same entries in the same order,
// but for those the reader drops (no name or fid, or a name or package id that leaves its folder).
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "qor_daemon/config/device_config.h"
#include "qor_daemon/config/text.h"
#include "qor_daemon/config_repo/meta.h"

namespace {
// A name is one folder; a package id is one folder, then an inner path without "..".
bool stays_in_folder(std::string_view name, std::string_view fid) {
  if (!qor_daemon::text::is_single_path_component(name)) return false;
  if (fid.find('\0') != std::string_view::npos) return false;
  size_t slash = fid.find('/');
  if (!qor_daemon::text::is_single_path_component(fid.substr(0, slash))) return false;
  while (slash != std::string_view::npos) {
    fid.remove_prefix(slash + 1);
    slash = fid.find('/');
    if (fid.substr(0, slash) == "..") return false;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Entries are separated by 0x1E, fields by 0x1F: id, name, fid, version, flags.
  std::string in(reinterpret_cast<const char*>(data), size);
  qor_daemon::DeviceConfigGenerator gen;
  size_t pos = 0;
  while (pos <= in.size() && gen.service.size() < 64) {
    size_t end = in.find('\x1e', pos);
    if (end == std::string::npos) end = in.size();
    std::string rec = in.substr(pos, end - pos);
    std::vector<std::string> f;
    size_t p = 0;
    while (f.size() < 5) {
      size_t q = rec.find('\x1f', p);
      f.push_back(rec.substr(p, q == std::string::npos ? std::string::npos : q - p));
      if (q == std::string::npos) break;
      p = q + 1;
    }
    f.resize(5);
    qor_daemon::ServiceConfig c;
    c.id = f[0];
    c.name = f[1];
    c.fid = f[2];
    c.version = f[3];
    c.enable = !f[4].empty() && (f[4][0] & 1);
    c.target_state = !f[4].empty() && (f[4][0] & 2) ? qor_daemon::ServiceState::Run : qor_daemon::ServiceState::Stop;
    gen.service.push_back(std::move(c));
    pos = end + 1;
  }
  gen.sort();
  for (size_t i = 1; i < gen.service.size(); ++i) {
    if (gen.service[i - 1].name > gen.service[i].name) std::abort();
  }
  std::string text = gen.to_toml();
  auto back = qor_daemon::DeviceConfig::parse_text(text, "device-config.toml");
  if (!back.has_value()) return 0;  // fields that are no UTF-8 make text no reader takes
  // The reader leaves out entries without name or fid, and those whose name or package id would
  // lead a path out of its folder; every other entry comes back as written, in order.
  std::vector<qor_daemon::ServiceConfig> kept;
  for (const auto& c : gen.service) {
    if (!c.name.empty() && !c.fid.empty() && stays_in_folder(c.name, c.fid)) kept.push_back(c);
  }
  if (*back != kept) std::abort();
  return 0;
}
