#include "qor_control/bind.h"

#include <system_error>

#include "qor_control/json_read.h"
#include "vesk_base/base/atomic_file.h"
#include "vesk_base/base/hex.h"
#include "vesk_base/base/log.h"
#include "vesk_base/codec/json_codec.h"
#include "vesk_base/objects/device.h"
#include "vesk_runtime/runtime.h"

namespace qor_control {

namespace fs = std::filesystem;
using vesk_base::Device;
using vesk_base::ZarvyErrorCode;

namespace {
constexpr std::string_view kTarget = "qor_control::bind";

bool path_exists(const fs::path& p) {
  std::error_code ec;
  (void)fs::symlink_status(p, ec);
  return !ec;
}
}  // namespace

std::string BindExtInfo::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["owner"] = owner;
  j["index"] = index;
  return vesk_base::json_compact_text(j);
}

ZarvyResult<BindExtInfo> BindExtInfo::parse(std::string_view text) {
  VESK_TRY(RecordFields f, read_record(text, {"owner", "index"}));
  BindExtInfo info;
  VESK_TRY(info.owner, f.string(0));
  VESK_TRY(info.index, f.i32(1));
  return info;
}

struct BindState::Impl {
  std::optional<BindExtInfo> ext_info;
  std::optional<std::string> desc;
  std::optional<std::string> device_id;
  fs::path desc_file;
  fs::path sec_file;
  fs::path ext_info_file;
  bool bound = false;
  // The JSON of the bind information, cleared whenever the fields above change.
  mutable std::optional<std::string> info_json;

  bool is_desc_exists() const { return path_exists(desc_file) && path_exists(sec_file); }
};

struct BindState::Shared {
  explicit Shared(Impl impl) : state(std::move(impl)) {}
  vesk_debug::ReenterCheckedMutex<Impl> state;
  bool bind_in_flight = false;  // guarded by the state's lock
  // Raised under the state's lock after each change of the state.
  std::atomic<uint64_t> generation{0};
  BindEvent event;

  // The listeners run in a task of their own, after the state's lock is released.
  void emit_bind_event() {
    auto raise = [](BindEvent e) -> vesk_runtime::Task<void> {
      (void)e.emit();
      co_return;
    };
    vesk_runtime::spawn(raise(event));
  }
};

BindState::BindState(fs::path desc_file, fs::path sec_file, fs::path ext_info_file) {
  Impl impl;
  impl.desc_file = std::move(desc_file);
  impl.sec_file = std::move(sec_file);
  impl.ext_info_file = std::move(ext_info_file);
  shared_ = std::make_shared<Shared>(std::move(impl));
}

ZarvyResult<void> BindState::load() {
  auto g = shared_->state.lock().unwrap();
  return load_locked(*shared_, *g);
}

ZarvyResult<void> BindState::load_locked(Shared& shared, Impl& s) {
  if (!s.is_desc_exists()) {
    VESK_LOG_WARN(kTarget, "desc_file or sec_file not exists! {}, {}", s.desc_file.string(), s.sec_file.string());
    s.bound = false;
    shared.generation.fetch_add(1, std::memory_order_acq_rel);
    return {};
  }
  vesk_base::Bytes buf;
  auto loaded = Device::decode_from_file(s.desc_file, buf);
  if (!loaded) {
    std::string msg = "load device file error! file=" + s.desc_file.string() + ", " + loaded.error().to_string();
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return ZarvyError(ZarvyErrorCode::Unknown, std::move(msg));
  }
  Device device(std::move(loaded->first));
  size_t used = loaded->second;
  auto id = device.desc_device_id();
  if (!id) {
    std::string msg = "load device file error! file=" + s.desc_file.string() + ", " + id.error().to_string();
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return ZarvyError(ZarvyErrorCode::Unknown, std::move(msg));
  }
  s.info_json.reset();
  s.desc = vesk_base::hex_encode(vesk_base::ByteSpan(buf.data(), used));
  s.device_id = id->to_string();

  vesk_base::Bytes text;
  auto read = vesk_base::read_file_append(s.ext_info_file, text);
  if (!read) {
    VESK_LOG_WARN(kTarget, "load bind ext info file error! file={}, {}", s.ext_info_file.string(),
                  read.error().to_string());
  } else {
    std::string_view body(reinterpret_cast<const char*>(text.data()), text.size());
    auto parsed = BindExtInfo::parse(body);
    if (!parsed) {
      VESK_LOG_ERROR(kTarget, "parse bind ext info file error! file={}, value={}, {}", s.ext_info_file.string(), body,
                     parsed.error().msg());
    } else {
      s.ext_info = std::move(*parsed);
    }
  }
  s.bound = true;
  shared.generation.fetch_add(1, std::memory_order_acq_rel);
  shared.emit_bind_event();
  return {};
}

bool BindState::is_bind() const { return shared_->state.lock().unwrap()->bound; }

bool BindState::is_desc_exists() const { return shared_->state.lock().unwrap()->is_desc_exists(); }

void BindState::on_bind(std::string owner, int32_t index, std::string desc, std::string device_id) {
  auto g = shared_->state.lock().unwrap();
  Impl& s = *g;
  BindExtInfo info{std::move(owner), index};
  std::string text = info.to_json();
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  auto wrote = vesk_base::write_file_atomic(s.ext_info_file, bytes, 0644);
  if (!wrote) {
    VESK_LOG_ERROR(kTarget, "save bind ext info to file failed! file={}, {}", s.ext_info_file.string(),
                   wrote.error().to_string());
  } else {
    VESK_LOG_INFO(kTarget, "save bind ext info to file success! file={}, info={}", s.ext_info_file.string(), text);
  }
  s.info_json.reset();
  s.ext_info = std::move(info);
  s.desc = std::move(desc);
  s.device_id = std::move(device_id);
  s.bound = true;
  shared_->generation.fetch_add(1, std::memory_order_acq_rel);
  shared_->emit_bind_event();
}

BindInfo BindState::fill_bind_info() const {
  auto g = shared_->state.lock().unwrap();
  return fill_locked(*g);
}

std::string BindState::bind_info_json() const {
  std::string out;
  append_bind_info_json(out);
  return out;
}

bool BindState::append_bind_info_json(std::string& out) const {
  uint64_t generation;
  return append_bind_info_json(out, generation);
}

bool BindState::append_bind_info_json(std::string& out, uint64_t& generation) const {
  auto g = shared_->state.lock().unwrap();
  const Impl& s = *g;
  if (!s.info_json) s.info_json = vesk_base::json_compact_text(fill_locked(s).to_json());
  out += *s.info_json;
  generation = shared_->generation.load(std::memory_order_acquire);
  return s.bound;
}

uint64_t BindState::generation() const { return shared_->generation.load(std::memory_order_acquire); }

BindInfo BindState::fill_locked(const Impl& s) {
  BindInfo info;
  if (s.desc) {
    info.device = *s.desc;
    vesk_base::Bytes scratch;
    auto dev = Device::clone_from_hex(*s.desc, scratch);
    if (!dev) {
      VESK_LOG_ERROR(kTarget, "decode device.desc string failed! device={}, {}", *s.desc, dev.error().to_string());
    } else {
      Device d(std::move(*dev));
      auto id = d.desc_device_id();
      if (id) info.device_id = id->to_string();
      if (d.desc.owner) {
        info.owner_id = d.desc.owner->to_string();
      } else {
        VESK_LOG_ERROR(kTarget, "device has no owner! device={}", *s.desc);
      }
      if (auto name = d.name()) {
        info.name = *name;
      } else {
        VESK_LOG_WARN(kTarget, "device has no name! device={}", *s.desc);
      }
      if (d.desc.area) {
        info.area = d.desc.area->to_string();
      } else {
        VESK_LOG_ERROR(kTarget, "device has no area! device={}", *s.desc);
      }
      info.unique_id = d.unique_id().to_string();
    }
  }
  if (s.ext_info) info.index = s.ext_info->index;
  return info;
}

void BindState::set_bind_in_flight(bool v) {
  // Under the lock, so that a monitor pass is either wholly before the bind or skipped.
  auto g = shared_->state.lock().unwrap();
  shared_->bind_in_flight = v;
}

bool BindState::monitor_pass() {
  auto g = shared_->state.lock().unwrap();
  Impl& s = *g;
  if (s.bound) return true;
  if (shared_->bind_in_flight || !s.is_desc_exists()) return false;
  (void)load_locked(*shared_, s);
  return s.bound;
}

BindEvent BindState::bind_event() const { return shared_->event; }

void BindState::start_monitor_bind(std::chrono::steady_clock::duration interval) {
  auto monitor = [](BindState state, std::chrono::steady_clock::duration every) -> vesk_runtime::Task<void> {
    while (!state.monitor_pass()) co_await vesk_runtime::sleep(every);
    VESK_LOG_INFO(kTarget, "monitor bind success! now will stop monitor!");
  };
  vesk_runtime::spawn(monitor(*this, interval));
}

}  // namespace qor_control
