// The one root folder below which every file of the system lives, and its standard sub-folders.
//
//   vesk_util::bind_vesk_root_path("/data/r");      // once, before anything reads the root
//   auto dir = vesk_util::get_service_data_dir("x");  // /data/r/data/x, created
//
// The root is fixed once, by the first bind or the first read (then to "/vesk"), and never
// changes afterwards. No function here fails: a folder that cannot be created is logged and
// its path returned all the same.
#pragma once

#include <filesystem>
#include <string_view>

namespace vesk_util {

std::filesystem::path default_vesk_root_path();
// A copy of the root; fixes it to the default (creating that folder) when still unset.
std::filesystem::path get_vesk_root_path();
// A view of the root valid until the process ends; same first-read rule.
const std::filesystem::path& get_vesk_root_path_ref();
// Fixes the root to `path` and creates it; fatal when the root is already fixed.
void bind_vesk_root_path(const std::filesystem::path& path);

// {root}/tmp, created on every call.
std::filesystem::path get_temp_path();
// {root}/log/<name>; not created.
std::filesystem::path get_log_dir(std::string_view name);
// {root}/etc/<name>; not created.
std::filesystem::path get_service_config_dir(std::string_view name);
// {root}/data/<name>, created on every call.
std::filesystem::path get_service_data_dir(std::string_view name);

}  // namespace vesk_util
