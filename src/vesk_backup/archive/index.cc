/*
 * Reads the index of a backup archive from its folder and turns it back into JSON or debug text.
 * load runs read_capped on a blocking thread, then parses the text, and read_index fills the
 * fields one after another until the first fault. Names that become path components are not
 * checked while parsing: data_dir and pack_path do that when a path is built, so a parsed index
 * can still hold a name they refuse.
 */
#include "vesk_backup/archive/index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "vesk_backup/internal/json_reader.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/unique_fd.h"
#include "vesk_base/codec/raw/raw_bytes.h"
#include "vesk_runtime/runtime.h"

namespace vesk_backup {

namespace {

constexpr const char* kTarget = "vesk_backup::archive::index";

using internal::JsonObjectReader;
using Json = nlohmann::ordered_json;

// Matches against to_string, so the accepted spelling is the one encode_json writes, case
// included: "zip" is refused where "Zip" is expected. A new enumerator must be added to the
// caller's list as well.
template <class E, size_t N>
ZarvyResult<E> enum_from_text(const JsonObjectReader& obj, std::string_view key, const std::array<E, N>& values) {
  VESK_TRY(std::string text, obj.required_string(key));
  for (E v : values) {
    if (to_string(v) == text) return v;
  }
  return obj.fault(key, fmt::format("unknown variant \"{}\"", internal::escaped(text)));
}

ZarvyResult<vesk_base::HashValue> hash_from_text(const JsonObjectReader& obj, std::string_view key) {
  VESK_TRY(std::string text, obj.required_string(key));
  // Exactly 64 characters are hex and nothing else: a bad hex text is not retried as Base58.
  auto h = vesk_base::HashValue::from_str(text);
  if (!h) return obj.fault(key, internal::invalid_string_value(text, h.error()));
  return *h;
}

ZarvyResult<ObjectPackFileInfo> read_pack_info(const JsonObjectReader& obj) {
  ObjectPackFileInfo info;
  VESK_TRY(info.name, obj.required_string("name"));
  VESK_TRY(info.hash, hash_from_text(obj, "hash"));
  VESK_TRY(info.file_len, obj.required_u64("file_len"));
  VESK_TRY(info.data_len, obj.required_u64("data_len"));
  return info;
}

ZarvyResult<std::vector<ObjectPackFileInfo>> read_pack_list(const JsonObjectReader& obj, std::string_view key) {
  VESK_TRY(auto items, obj.required_array(key));
  std::vector<ObjectPackFileInfo> out;
  out.reserve(items.size());
  // One bad entry fails the whole list; the order of the array is kept.
  for (size_t i = 0; i < items.size(); ++i) {
    VESK_TRY(JsonObjectReader item, items.object_at(i));
    VESK_TRY(ObjectPackFileInfo info, read_pack_info(item));
    out.push_back(std::move(info));
  }
  return out;
}

// When several fields are wrong, the order of the reads below decides which one is reported.
ZarvyResult<ObjectArchiveIndex> read_index(const Json& doc) {
  VESK_TRY(JsonObjectReader obj, JsonObjectReader::root(doc));
  ObjectArchiveIndex index;
  VESK_TRY(index.id, obj.required_string("id"));
  VESK_TRY(index.time, obj.required_string("time"));
  VESK_TRY(index.format, enum_from_text(obj, "format", std::array{ObjectPackFormat::Zip}));
  VESK_TRY(index.strategy,
           enum_from_text(obj, "strategy", std::array{ObjectBackupStrategy::State, ObjectBackupStrategy::Uni}));
  {
    VESK_TRY(std::string text, obj.required_string("device_id"));
    auto dev = vesk_base::DeviceId::from_str(text);
    if (!dev) return obj.fault("device_id", internal::invalid_string_value(text, dev.error()));
    index.device_id = *dev;
  }
  {
    VESK_TRY(std::optional<std::string> text, obj.optional_string("owner"));
    // Without a text the owner stays unset, but a malformed one is an error and is not dropped.
    if (text) {
      auto owner = vesk_base::ObjectId::from_str(*text);
      if (!owner) return obj.fault("owner", internal::invalid_string_value(*text, owner.error()));
      index.owner = *owner;
    }
  }
  VESK_TRY(index.crypto, enum_from_text(obj, "crypto", std::array{CryptoMode::None, CryptoMode::AES}));
  VESK_TRY(index.en_device_id, obj.optional_string("en_device_id"));
  VESK_TRY(index.data_folder, obj.optional_string("data_folder"));
  VESK_TRY(index.object_files, read_pack_list(obj, "object_files"));
  VESK_TRY(index.chunk_files, read_pack_list(obj, "chunk_files"));
  // A null counts as absent, which matches encode_json writing null for an unset meta.
  if (const Json* meta = obj.find("meta"); meta != nullptr && !meta->is_null()) index.meta = *meta;
  return index;
}

// An unset value is written as null, so its key stays in the output.
Json optional_text_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::string debug_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", internal::escaped(*v)) : std::string("None");
}

std::string debug_list(const std::vector<ObjectPackFileInfo>& files) {
  std::string out = "[";
  for (size_t i = 0; i < files.size(); ++i) {
    const ObjectPackFileInfo& f = files[i];
    fmt::format_to(std::back_inserter(out), "{}ObjectPackFileInfo {{ name: \"{}\", hash: {}, file_len: {}, data_len: {} }}",
                   i == 0 ? "" : ", ", internal::escaped(f.name), f.hash.to_hex(), f.file_len, f.data_len);
  }
  out += "]";
  return out;
}

// Reads the whole file, refusing one above the cap before reading it.
ZarvyResult<std::string> read_capped(const std::filesystem::path& path) {
  // Without blocking: opening a FIFO would wait for a writer for ever. Only a regular file is
  // read, and reads of one never block.
  vesk_base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return vesk_base::error_from_errno(errno, "open " + path.string());
  struct stat st {};
  // Looks at the open descriptor and not the path, so the file checked is the file read.
  if (::fstat(fd.get(), &st) != 0) return vesk_base::error_from_errno(errno, "stat " + path.string());
  if (!S_ISREG(st.st_mode)) return ZarvyError(ZarvyErrorCode::InvalidInput, "not a regular file");
  if (static_cast<uint64_t>(st.st_size) > kMaxIndexFileSize) {
    return ZarvyError(ZarvyErrorCode::OutOfLimit,
                      fmt::format("index file of {} bytes is larger than {} bytes", st.st_size, kMaxIndexFileSize));
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t have = 0;
  for (;;) {
    // One byte past the size seen, so a file that grew meanwhile is still caught by the cap.
    if (have == text.size()) {
      // A full buffer of one byte over the cap already proves the file too large, so reading can
      // stop.
      if (text.size() >= kMaxIndexFileSize + 1) break;
      // A file of 10000 bytes fills the first buffer, which grows to 20000, or to one past the cap
      // if that is less; the next read gives 0 and ends the loop. A reported size of 0 starts at
      // 4096, because a read into an empty buffer would return 0 and look like the end of the
      // file.
      text.resize(std::min<size_t>(std::max<size_t>(text.size() * 2, 4096), kMaxIndexFileSize + 1));
    }
    const ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return vesk_base::error_from_errno(errno, "read " + path.string());
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > kMaxIndexFileSize) {
    return ZarvyError(ZarvyErrorCode::OutOfLimit, fmt::format("index file is larger than {} bytes", kMaxIndexFileSize));
  }
  // Cuts off the unused zero bytes of the last growth, which would otherwise reach the JSON parser
  // as text.
  text.resize(have);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  if (!vesk_base::is_valid_utf8(vesk_base::ByteSpan(bytes, text.size()))) {
    return ZarvyError(ZarvyErrorCode::InvalidData, "stream did not contain valid UTF-8");
  }
  return text;
}

}  // namespace

// This text and those of the strategy and crypto modes are what index files contain: encode_json
// writes them and enum_from_text looks for them, so changing one makes existing files unreadable.
std::string_view to_string(ObjectPackFormat) { return "Zip"; }
// Whatever is not State prints as "Uni", so a further enumerator needs its own case here.
std::string_view to_string(ObjectBackupStrategy v) { return v == ObjectBackupStrategy::State ? "State" : "Uni"; }
std::string_view to_string(CryptoMode v) { return v == CryptoMode::None ? "None" : "AES"; }
std::string_view to_string(KeyDataType v) { return v == KeyDataType::File ? "File" : "Dir"; }

vesk_base::DeviceId placeholder_device_id() {
  vesk_base::ObjectId::Array bytes{};
  bytes[0] = 0x44;  // a standard object id of type Device
  // Dereferenced without a check, which relies on try_from accepting the type byte set above.
  return *vesk_base::DeviceId::try_from(vesk_base::ObjectId(bytes));
}

Json ObjectPackFileInfo::encode_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["hash"] = hash.to_hex();
  j["file_len"] = file_len;
  j["data_len"] = data_len;
  return j;
}

Json ObjectArchiveIndex::encode_json() const {
  // Json is an ordered_json, so the order of these assignments is the order of the keys in the
  // output.
  Json j = Json::object();
  j["id"] = id;
  j["time"] = time;
  j["format"] = to_string(format);
  j["strategy"] = to_string(strategy);
  j["device_id"] = device_id.to_string();
  j["owner"] = owner ? Json(owner->to_string()) : Json(nullptr);
  j["crypto"] = to_string(crypto);
  j["en_device_id"] = optional_text_json(en_device_id);
  j["data_folder"] = optional_text_json(data_folder);
  Json objects = Json::array();
  for (const auto& f : object_files) objects.push_back(f.encode_json());
  j["object_files"] = std::move(objects);
  Json chunks = Json::array();
  for (const auto& f : chunk_files) chunks.push_back(f.encode_json());
  j["chunk_files"] = std::move(chunks);
  j["meta"] = meta ? *meta : Json(nullptr);
  return j;
}

std::string ObjectArchiveIndex::debug_string() const {
  // The replace handler puts a substitute character for invalid UTF-8 in meta, where the default
  // one would throw.
  return fmt::format(
      "ObjectArchiveIndex {{ id: \"{}\", time: \"{}\", format: {}, strategy: {}, device_id: {}, owner: {}, crypto: {}, "
      "en_device_id: {}, data_folder: {}, object_files: {}, chunk_files: {}, meta: {} }}",
      internal::escaped(id), internal::escaped(time), to_string(format), to_string(strategy), device_id.to_string(),
      owner ? "Some(" + owner->to_string() + ")" : std::string("None"), to_string(crypto), debug_text(en_device_id),
      debug_text(data_folder), debug_list(object_files), debug_list(chunk_files),
      meta ? "Some(" + meta->dump(-1, ' ', false, Json::error_handler_t::replace) + ")" : std::string("None"));
}

ZarvyResult<std::filesystem::path> ObjectArchiveIndex::data_dir(const std::filesystem::path& root) const {
  // With no data folder named, the packs lie directly in root.
  if (!data_folder) return root;
  VESK_TRY(check_safe_component(*data_folder, "data_folder"));
  return root / *data_folder;
}

ZarvyResult<void> check_safe_component(std::string_view name, std::string_view what) {
  // Joining an absolute name with operator/ would replace the folder, and ".." would climb out of
  // it. The view is given its length of 3 so that the NUL is searched for too; a plain literal
  // would end before it. So "a/b" is refused and "..a" passes.
  const bool bad = name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  if (!bad) return {};
  std::string msg = fmt::format("invalid {} in archive index: \"{}\"", what, internal::escaped(name));
  VESK_LOG_ERROR(kTarget, "{}", msg);
  return ZarvyError(ZarvyErrorCode::InvalidData, std::move(msg));
}

ZarvyResult<std::filesystem::path> pack_path(const std::filesystem::path& folder, const ObjectPackFileInfo& info) {
  VESK_TRY(check_safe_component(info.name, "pack file name"));
  return folder / info.name;
}

ZarvyResult<ObjectArchiveIndex> parse_object_archive_index(std::string_view text) {
  VESK_TRY(Json doc, internal::parse_json_strict(text));
  return read_index(doc);
}

Task<ZarvyResult<ObjectArchiveIndex>> ObjectArchiveIndexHelper::load(std::filesystem::path folder) {
  const std::filesystem::path file = folder / "index";
  // Captures the path by copy, so the job does not depend on this coroutine's frame.
  auto job = [file] { return read_capped(file); };
  ZarvyResult<std::string> text = co_await vesk_runtime::spawn_blocking(std::move(job));
  if (!text) {
    std::string msg = fmt::format("load index info from file failed! file={}, {}", file.string(), text.error().to_string());
    VESK_LOG_ERROR(kTarget, "{}", msg);
    // The caller sees IoError whatever the cause, an oversized file or invalid UTF-8 included; the
    // original error survives only in the message.
    co_return ZarvyError(ZarvyErrorCode::IoError, std::move(msg));
  }
  auto index = parse_object_archive_index(*text);
  if (!index) {
    // Broken JSON and a bad field both end here as InvalidData, with the whole file text in the
    // message.
    std::string msg = fmt::format("invalid index info format! file={}, content={}, {}", file.string(), *text,
                                  index.error().msg());
    VESK_LOG_ERROR(kTarget, "{}", msg);
    co_return ZarvyError(ZarvyErrorCode::InvalidData, std::move(msg));
  }
  VESK_LOG_DEBUG(kTarget, "load backup archive index: file={}, {}", file.string(), *text);
  co_return std::move(index).value();
}

}  // namespace vesk_backup
