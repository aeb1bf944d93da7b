// The app manager's enumerations with their texts: how apps are sandboxed, where the app
// repository lives, and which apps the list takes.
//
//   VESK_TRY(SandBoxMode m, sandbox_mode_from_str("default"));   // Docker
//   std::string_view w = to_string(RepoMode::NamedData);         // "nameddata"
//
// Reading compares exactly and case-sensitively. The written texts are the writer's own:
// RepoMode::NamedData is written "nameddata", which reading refuses (it takes "named_data"); the
// written form only ever goes to the log.
#pragma once

#include <cstdint>
#include <string_view>

#include "vesk_base/base/error.h"

namespace app_manager_lib {

enum class SandBoxMode : uint8_t { No = 0, Docker = 1 };
enum class RepoMode : uint8_t { NamedData = 0, Local = 1 };
enum class AppSource : uint8_t { All = 0, System = 1, User = 2 };

// "no", "docker" or "default" (Docker); else InvalidData "unknown app manager sandbox mode
// type: {text}", logged at error level.
vesk_base::ZarvyResult<SandBoxMode> sandbox_mode_from_str(std::string_view text);
// "named_data" or "local"; else InvalidFormat "invalid repo str {text}", logged at error level.
vesk_base::ZarvyResult<RepoMode> repo_mode_from_str(std::string_view text);
// "all", "system" or "user": the variant names; nothing else.
vesk_base::ZarvyResult<AppSource> app_source_from_str(std::string_view text);

std::string_view to_string(SandBoxMode m);  // "no", "docker"
std::string_view to_string(RepoMode m);     // "nameddata", "local"
std::string_view to_string(AppSource s);    // "all", "system", "user"

}  // namespace app_manager_lib
