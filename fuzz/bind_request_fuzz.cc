// The bind API's body readers: the bind request (object or array form), the bind record and
// the restore parameters. Whatever is accepted must write back to a text that reads back to
// the same record, and the restore checks must hold on every accepted record.
// links: qor_control
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qor_control/bind.h"
#include "qor_control/request.h"
#include "qor_control/restore.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void restore_round_trip(std::string_view text) {
  auto p = qor_control::parse_restore_params(text);
  if (!p) return;
  nlohmann::json j = nlohmann::json::object();
  j["id"] = p->id;
  j["remote_archive"] = p->remote_archive;
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  j["vesk_root"] = opt(p->vesk_root);
  j["isolate"] = opt(p->isolate);
  j["password"] = opt(p->password);
  auto back = qor_control::parse_restore_params(j.dump());
  require(back.has_value());
  require(back->id == p->id && back->remote_archive == p->remote_archive && back->vesk_root == p->vesk_root &&
          back->isolate == p->isolate && back->password == p->password);
  // The array form holds the same values in the record's field order.
  nlohmann::json arr = {p->id, opt(p->vesk_root), opt(p->isolate), opt(p->password), p->remote_archive};
  auto from_array = qor_control::parse_restore_params(arr.dump());
  require(from_array.has_value());
  require(from_array->id == p->id && from_array->remote_archive == p->remote_archive &&
          from_array->vesk_root == p->vesk_root && from_array->isolate == p->isolate &&
          from_array->password == p->password);
  static qor_control::RestoreController rc(nullptr, "/vesk");
  if (rc.check_params(*p)) {
    // An accepted id and isolate are plain names; the root stays below /vesk.
    require(p->id.find('/') == std::string::npos && p->id.find('.') == std::string::npos);
    if (p->isolate) require(p->isolate->find('/') == std::string::npos && *p->isolate != "..");
    // Only http and https, when a scheme is named at all.
    std::string_view url = p->remote_archive;
    size_t colon = url.find(':');
    if (colon != std::string_view::npos && url.substr(0, colon).find_first_of("/?#") == std::string_view::npos &&
        colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]))) {
      std::string scheme(url.substr(0, colon));
      bool plain = true;
      for (char& c : scheme) {
        plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      require(!plain || scheme == "http" || scheme == "https");
    }
    if (p->vesk_root) {
      std::error_code ec;
      std::string r = std::filesystem::weakly_canonical(*p->vesk_root, ec).string();
      require(ec || r == "/vesk" || r.rfind("/vesk/", 0) == 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto info = qor_control::ActivateInfo::parse(text);
      if (!info) return 0;
      auto back = qor_control::ActivateInfo::parse(info->to_json());
      require(back.has_value());
      require(back->owner == info->owner && back->index == info->index && back->desc == info->desc &&
              back->sec == info->sec);
      break;
    }
    case 1: {
      auto rec = qor_control::BindExtInfo::parse(text);
      if (!rec) return 0;
      auto back = qor_control::BindExtInfo::parse(rec->to_json());
      require(back.has_value() && back->owner == rec->owner && back->index == rec->index);
      break;
    }
    default: restore_round_trip(text);
  }
  return 0;
}
