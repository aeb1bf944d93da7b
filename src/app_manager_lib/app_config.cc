/*
 * Reads the app manager's TOML settings into an AppManagerConfig, writes them back as TOML, and
 * falls back to defaults when the file can't be used. Loading goes from the path through read_file
 * to from_toml, which hands the `config` and `app` tables to read_manager and read_app. These
 * start from default values and overwrite only the keys they find, so missing keys keep their
 * defaults and unknown keys are skipped. The first bad value stops the reading, and its error
 * travels up to load_from, which logs it and discards the whole file.
 */
#include "app_manager_lib/app_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "vesk_base/base/log.h"
#include "vesk_base/codec/raw/raw_types.h"
#include "vesk_util_core/util/path_util.h"
#include "vesk_util_core/util/toml_helper.h"

namespace app_manager_lib {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyResult;

namespace {
constexpr std::string_view kTarget = "app_manager_lib::app_config";

// Names the type found, for type_error's message. The default case covers TOML's date, time and
// date-time nodes, which no field here accepts.
std::string_view kind_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: return "map";
    case toml::node_type::array: return "sequence";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "floating point";
    case toml::node_type::boolean: return "boolean";
    default: return "date or time";
  }
}

// A node doesn't know its own key, so the caller passes the path. The position is where the value
// begins.
std::string where(const toml::node& n, std::string_view path) {
  const auto& pos = n.source().begin;
  return fmt::format("for key `{}` at line {} column {}", path, pos.line, pos.column);
}

// Reader errors name the key they stand at, so a refused file says which field it failed in.
[[gnu::cold]] ZarvyError type_error(const toml::node& n, std::string_view expected, std::string_view path) {
  return {ZarvyErrorCode::InvalidFormat, fmt::format("invalid type: {} {}, expected {} {}", kind_name(n),
                                                     vesk_util::TomlHelper::node_text(n), expected, where(n, path))};
}
[[gnu::cold]] ZarvyError value_error(std::string_view text, const ZarvyError& e, const toml::node& n,
                                     std::string_view path) {
  return {ZarvyErrorCode::InvalidFormat,
          fmt::format("invalid string value: {}, {} {}", text, e.to_string(), where(n, path))};
}

// The view points into the node's own string, so it is valid only while the parsed document lives.
ZarvyResult<std::string_view> string_of(const toml::node& n, std::string_view path) {
  const auto* s = n.as_string();
  if (!s) return type_error(n, "a string", path);
  return std::string_view(s->get());
}

// A string converted by `from_str`; a refused text becomes the reader's string-value error.
template <class T, class F>
ZarvyResult<T> converted(const toml::node& n, std::string_view path, F&& from_str) {
  VESK_TRY(std::string_view text, string_of(n, path));
  auto v = from_str(text);
  if (!v) return value_error(text, v.error(), n, path);
  return *v;
}

// Both keys are optional, so an empty table gives a default ManagerConfig.
ZarvyResult<ManagerConfig> read_manager(const toml::node& node) {
  const auto* t = node.as_table();
  if (!t) return type_error(node, "struct ManagerConfig", "config");
  ManagerConfig c;
  for (const auto& [key, value] : *t) {
    if (key == "sandbox") {
      VESK_TRY(c.sandbox, converted<SandBoxMode>(value, "config.sandbox", sandbox_mode_from_str));
    } else if (key == "repo_mode") {
      VESK_TRY(c.repo_mode, converted<RepoMode>(value, "config.repo_mode", repo_mode_from_str));
    }
  }
  return c;
}

// Keeps the order and any repeats of the list. One bad item refuses the whole list, and its index
// is in the path: a bad third item of `app.include` is reported as `app.include[2]`.
ZarvyResult<std::vector<DecAppId>> read_ids(const toml::node& node, std::string_view path) {
  const auto* a = node.as_array();
  if (!a) return type_error(node, "a sequence", path);
  std::vector<DecAppId> out;
  for (size_t i = 0; i < a->size(); ++i) {
    const std::string item_path = fmt::format("{}[{}]", path, i);
    VESK_TRY(DecAppId id, converted<DecAppId>(*a->get(i), item_path, DecAppId::from_str));
    out.push_back(id);
  }
  return out;
}

ZarvyResult<AppConfig> read_app(const toml::node& node) {
  const auto* t = node.as_table();
  if (!t) return type_error(node, "struct AppConfig", "app");
  AppConfig c;
  for (const auto& [key, value] : *t) {
    if (key == "include") {
      VESK_TRY(c.include, read_ids(value, "app.include"));
    } else if (key == "exclude") {
      VESK_TRY(c.exclude, read_ids(value, "app.exclude"));
    } else if (key == "source") {
      VESK_TRY(std::string_view text, string_of(value, "app.source"));
      auto s = app_source_from_str(text);
      // Passes on the conversion's own message with only the key and position added, without the
      // "invalid string value" prefix that converted would give.
      if (!s) return ZarvyError(ZarvyErrorCode::InvalidFormat, fmt::format("{} {}", s.error().msg(), where(value, "app.source")));
      c.source = *s;
    } else if (key == "sandbox") {
      const auto* m = value.as_table();
      if (!m) return type_error(value, "a map", "app.sandbox");
      for (const auto& [id_text, mode] : *m) {
        const std::string path = fmt::format("app.sandbox.{}", id_text.str());
        // Here the id is the key and the mode its value. A bad id is therefore reported at the
        // position of the mode, with the id's text in the path.
        auto id = DecAppId::from_str(id_text.str());
        if (!id) return value_error(id_text.str(), id.error(), mode, path);
        VESK_TRY(SandBoxMode sm, converted<SandBoxMode>(mode, path, sandbox_mode_from_str));
        // Two texts of one id (Base58 and base36) are one key given twice.
        if (!c.sandbox.emplace(*id, sm).second) {
          return ZarvyError(ZarvyErrorCode::InvalidFormat, fmt::format("duplicate key {}", where(mode, path)));
        }
      }
    }
  }
  return c;
}

// The Rust-style debug form of a string: quoted, with quotes, backslashes and controls escaped.
std::string debug_quoted(std::string_view s) {
  // A line break becomes a backslash and an n, so the multi-line output of to_toml fits on one log
  // line.
  std::string out = "\"";
  for (char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += ch;
    }
  }
  return out + "\"";
}

ZarvyResult<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return vesk_base::error_from_errno(errno);
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is tried again.
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read's error is saved first.
      const int err = errno;
      ::close(fd);
      return vesk_base::error_from_errno(err);
    }
    // Zero bytes means end of file. An empty file gives an empty string, which parses as an empty
    // document and so yields the defaults without an error.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}
}  // namespace

ZarvyResult<AppManagerConfig> AppManagerConfig::from_toml(std::string_view bytes) {
  // Checked before parsing, so bad encoding gets this message instead of a syntax error with a
  // position.
  if (!vesk_base::is_valid_utf8(vesk_base::ByteSpan(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))) {
    return ZarvyError(ZarvyErrorCode::InvalidFormat, "stream did not contain valid UTF-8");
  }
  toml::table doc;
  try {
    // The parser reports syntax errors by throwing; the catch turns them into a result like the
    // other failures.
    doc = toml::parse(bytes);
  } catch (const toml::parse_error& e) {
    return ZarvyError(ZarvyErrorCode::InvalidFormat, fmt::format("{} at line {} column {}", e.description(),
                                                                 e.source().begin.line, e.source().begin.column));
  }
  AppManagerConfig c;
  for (const auto& [key, value] : doc) {
    if (key == "config") {
      VESK_TRY(c.config, read_manager(value));
    } else if (key == "app") {
      VESK_TRY(c.app, read_app(value));
    }
  }
  return c;
}

ZarvyResult<std::string> AppManagerConfig::to_toml() const {
  const auto ids = [](const std::vector<DecAppId>& v) {
    std::string s;
    // The separator is chosen before the id is appended: an empty `s` means this is the first
    // item. No ids give `[]`, two give `["a", "b"]`.
    for (const DecAppId& id : v) fmt::format_to(std::back_inserter(s), "{}\"{}\"", s.empty() ? "" : ", ", id.to_string());
    return "[" + s + "]";
  };
  // `[app.sandbox]` has to come last, because the pairs appended below belong to the latest table
  // header.
  std::string out = fmt::format("[config]\nsandbox = \"{}\"\nrepo_mode = \"{}\"\n\n[app]\ninclude = {}\nexclude = {}\nsource = \"{}\"\n\n[app.sandbox]\n",
                                to_string(config.sandbox), to_string(config.repo_mode), ids(app.include),
                                ids(app.exclude), to_string(app.source));
  // Ids stand as bare keys, which TOML allows only for ASCII letters, digits, underscores and
  // dashes.
  for (const auto& [id, mode] : app.sandbox) fmt::format_to(std::back_inserter(out), "{} = \"{}\"\n", id.to_string(), to_string(mode));
  return out;
}

std::filesystem::path AppManagerConfig::config_path() {
  return vesk_util::get_service_config_dir("app-manager") / "app-manager.toml";
}

AppManagerConfig AppManagerConfig::load() { return load_from(config_path()); }

AppManagerConfig AppManagerConfig::load_from(const std::filesystem::path& path) {
  // Run at once as a lambda, so that each early return, those inside VESK_TRY included, ends up at
  // the single fallback below.
  auto loaded = [&]() -> ZarvyResult<AppManagerConfig> {
    // With `ec`, exists doesn't throw; a path that can't be examined gives false and is reported
    // as NotFound too.
    std::error_code ec;
    // exists() follows links: a dangling link is a missing file.
    if (!std::filesystem::exists(path, ec)) return ZarvyError(ZarvyErrorCode::NotFound);
    VESK_TRY(std::string bytes, read_file(path));
    auto parsed = from_toml(bytes);
    if (!parsed) {
      std::string msg = fmt::format("parse app manager config err {}", parsed.error().msg());
      VESK_LOG_ERROR(kTarget, "{}", msg);
      return ZarvyError(ZarvyErrorCode::InvalidFormat, std::move(msg));
    }
    return parsed;
  }();
  // The defaults are replaced only by a complete result: a file with a valid `include` but a bad
  // `sandbox` mode keeps neither.
  AppManagerConfig c;
  if (loaded) {
    c = std::move(*loaded);
  } else {
    VESK_LOG_ERROR(kTarget, "load config file {} err {}, use default", path.string(), loaded.error().to_string());
  }
  // Tested first so that the text isn't built when Info logging is off.
  if (vesk_base::log::enabled(vesk_base::log::Level::Info, kTarget)) {
    auto text = c.to_toml();
    VESK_LOG_INFO(kTarget, "final use app manager config: {}",
                  text ? "Ok(" + debug_quoted(*text) + ")" : "Err(" + text.error().to_string() + ")");
  }
  return c;
}

}  // namespace app_manager_lib
