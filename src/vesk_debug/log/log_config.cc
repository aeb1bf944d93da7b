#include "vesk_debug/log/log_config.h"

#include <cstdio>
#include <cstdlib>

#include "vesk_base/base/utf8.h"

namespace vesk_debug {
namespace {
constexpr std::string_view kTarget = "vesk_debug::log::log_config";
using vesk_util::TomlHelper;

// A base name that names a file in the log folder and nothing else.
bool is_plain_file_name(std::string_view s) {
  return s.find('/') == std::string_view::npos && s.find("..") == std::string_view::npos;
}

void apply_env(const char* var, const std::string& mod, LogLevel* field, const char* what) {
  const char* v = std::getenv(var);
  if (!v || !vesk_base::is_valid_utf8(v)) return;
  LogLevel l = log_level_from_str(v);
  print_line(fmt::format("load module {} level from env: mod={}, level={}, old={}", what, mod, l, *field));
  *field = l;
}

}  // namespace

std::string_view log_level_text(LogLevel level) {
  switch (level) {
    case LogLevel::Off: return "off";
    case LogLevel::Error: return "error";
    case LogLevel::Warn: return "warn";
    case LogLevel::Info: return "info";
    case LogLevel::Debug: return "debug";
    case LogLevel::Trace: return "trace";
  }
  return "off";
}

LogLevel log_level_from_str(std::string_view text) {
  for (uint8_t i = 0; i <= 5; ++i) {
    auto l = static_cast<LogLevel>(i);
    if (text == log_level_text(l)) return l;
  }
  print_line(fmt::format("invalid log level: {}", text));
  return LogLevel::Off;
}

void print_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

LogModuleConfig LogModuleConfig::new_default(std::string_view name) {
  LogModuleConfig c;
  c.name = std::string(name);
  c.file_name = std::string(name);
  return c;
}

void LogModuleConfig::load(const toml::table& table) {
  std::optional<LogLevel> given_level;
  std::optional<LogLevel> given_console;
  for (auto&& [key, value] : table) {
    std::string_view k = key.str();
    if (k == "console") {
      if (auto r = TomlHelper::decode_from_string<LogLevel>(value)) given_console = *r;
    } else if (k == "file") {
      auto r = TomlHelper::decode_from_string<std::string>(value);
      if (!r) continue;
      if (*r == "off") {
        file = false;
        file_name.reset();
      } else if (!is_plain_file_name(*r)) {
        // The name is joined to the log folder: a path in it would write elsewhere.
        print_line(fmt::format("invalid log file name, \"/\" and \"..\" are refused: mod={}, file={}", name, *r));
      } else {
        file = true;
        file_name = *r;
      }
    } else if (k == "file_max_count") {
      auto r = TomlHelper::decode_to_int<uint32_t>(value);
      if (r) {
        file_max_count = *r;
      } else {
        print_line("decode log.toml file_max_count field error! " + r.error().to_string());
      }
    } else if (k == "file_max_size") {
      auto r = TomlHelper::decode_to_int<uint64_t>(value);
      if (r) {
        file_max_size = *r;
      } else {
        print_line("decode log.toml file_max_size field error! " + r.error().to_string());
      }
    } else if (k == "level") {
      if (auto r = TomlHelper::decode_from_string<LogLevel>(value)) given_level = *r;
    } else {
      print_line(fmt::format("unknown module config field: {}", k));
    }
  }
  if (given_level && !given_console) {
    level = console = *given_level;
  } else {
    if (given_level) level = *given_level;
    if (given_console) console = *given_console;
  }
  apply_env("VESK_CONSOLE_LOG_LEVEL", name, &console, "console");
  apply_env("VESK_FILE_LOG_LEVEL", name, &level, "file");
}

LogConfig::LogConfig(std::filesystem::path dir)
    : log_dir(std::move(dir)), global(LogModuleConfig::new_default("global")) {}

vesk_base::ZarvyResult<void> LogConfig::load(const toml::node& node) {
  const auto* t = node.as_table();
  if (!t) {
    std::string text = "invalid log config format! content=" + TomlHelper::node_text(node);
    VESK_LOG_ERROR(kTarget, "{}", text);
    return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::InvalidFormat, std::move(text));
  }
  for (auto&& [key, value] : *t) {
    const auto* mod_table = value.as_table();
    if (!mod_table) {
      VESK_LOG_ERROR(kTarget, "invalid config node format: {}", TomlHelper::node_text(value));
      continue;
    }
    if (key.str() == "global") {
      global.load(*mod_table);
    } else {
      auto mod = LogModuleConfig::new_default(key.str());
      mod.load(*mod_table);
      add_mod(std::move(mod));
    }
  }
  return {};
}

void LogConfig::add_mod(LogModuleConfig mod) {
  auto it = mod_list.find(mod.name);
  if (it != mod_list.end()) {
    print_line(fmt::format("replace old log module: {}={}", it->second.name, it->second.level));
    it->second = std::move(mod);
    return;
  }
  std::string name = mod.name;
  mod_list.emplace(std::move(name), std::move(mod));
}

void LogConfig::disable_module_log(std::string_view name, LogLevel level) {
  if (mod_list.find(name) != mod_list.end()) {
    print_line(fmt::format("module already in config: name={}", name));
    return;
  }
  auto mod = LogModuleConfig::new_default(name);
  mod.level = mod.console = level;
  mod.file_name.reset();
  mod_list.emplace(std::string(name), std::move(mod));
}

}  // namespace vesk_debug
