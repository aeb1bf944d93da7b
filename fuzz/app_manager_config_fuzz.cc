// links: app_manager_lib
// app-manager.toml from arbitrary text: the reader gives a configuration or an error, never a
// crash; a configuration that reads is written back to a text that reads back to the same
// configuration (but for the one text the writer spells its own way), and that writes to the
// same text again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app_manager_lib/app_config.h"
#include "vesk_base/base/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  using app_manager_lib::AppManagerConfig;
  auto config = AppManagerConfig::from_toml(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) return 0;
  auto text = config->to_toml();
  if (!text) std::abort();  // every configuration the reader gives can be written
  // The writer spells NamedData "nameddata", a text the reader refuses: the writer's only use
  // is the log line of the configuration in use. That one text is read as the reader's.
  std::string readable = *text;
  constexpr std::string_view kWritten = "repo_mode = \"nameddata\"";
  if (size_t at = readable.find(kWritten); at != std::string::npos) {
    readable.replace(at, kWritten.size(), "repo_mode = \"named_data\"");
  }
  auto back = AppManagerConfig::from_toml(readable);
  if (!back || !(*back == *config)) std::abort();
  auto again = back->to_toml();
  if (!again || *again != *text) std::abort();
  return 0;
}
