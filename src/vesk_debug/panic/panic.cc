#include "vesk_debug/panic/panic.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "vesk_base/base/log.h"

namespace vesk_debug {
namespace {
constexpr std::string_view kTarget = "vesk_debug::panic::panic";

std::string process_comm() {
  std::ifstream in("/proc/self/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

}  // namespace

std::string current_thread_name() {
  if (::syscall(SYS_gettid) == ::getpid()) return "main";
  char buf[64] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0 || buf[0] == 0) return "unnamed";
  // A thread that was never named carries the process's name.
  if (process_comm() == buf) return "unnamed";
  return buf;
}

namespace panic_internal {

std::string module_relative_stack(const std::vector<PanicFrame>& frames) {
  std::string out;
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    if (i) out += '\n';
    if (f.module_base) {
      auto offset = static_cast<uint64_t>(static_cast<int64_t>(f.symbol_address) - static_cast<int64_t>(*f.module_base));
      out += fmt::format("{}: 0x{:016x} 0x{:016x}", i, offset, *f.module_base);
    } else {
      out += fmt::format("{}: 0x{:016x}", i, f.symbol_address);
    }
  }
  return out;
}

std::string stack_hash(const std::vector<PanicFrame>& frames) {
  std::string text;
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    if (i) text += '\n';
    if (f.module_base) {
      text += fmt::format("{}:{}", i, static_cast<int64_t>(f.symbol_address) - static_cast<int64_t>(*f.module_base));
    } else {
      text += fmt::format("{}:0x{:x}", i, f.symbol_address);
    }
  }
  return sha256_hex(text).substr(0, 32);
}

}  // namespace panic_internal

std::string VeskPanicInfo::format_info(std::string_view payload,
                                       std::optional<std::pair<std::string_view, unsigned>> location,
                                       std::string_view stack) {
  auto name = current_thread_name();
  if (location) {
    return fmt::format("thread '{}' panicked at '{}': {}:{}\n{}", name, payload, location->first, location->second,
                       stack);
  }
  return fmt::format("thread '{}' panicked at '{}'\n{}", name, payload, stack);
}

VeskPanicInfo VeskPanicInfo::from_frames(const std::vector<PanicFrame>& frames, std::string_view payload,
                                         std::optional<std::pair<std::string_view, unsigned>> location) {
  VeskPanicInfo info;
  info.msg = format_info(payload, location, panic_internal::module_relative_stack(frames));
  std::string symbols;
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    if (i) symbols += '\n';
    symbols += fmt::format("{:4}: {}", i, f.symbol.empty() ? std::string("<unknown>") : f.symbol);
    if (!f.module.empty()) symbols += fmt::format("\n             at {}", f.module);
  }
  info.msg_with_symbol = format_info(payload, location, symbols);
  info.hash = panic_internal::stack_hash(frames);
  VESK_LOG_INFO(kTarget, "stack_hash=\n{}", info.hash);
  VESK_LOG_WARN(kTarget, "{}", info.msg);
  VESK_LOG_WARN(kTarget, "{}", info.msg_with_symbol);
  return info;
}

VeskPanicInfo VeskPanicInfo::capture(std::string_view payload, std::string_view file, unsigned line) {
  void* addrs[64];
  int n = ::backtrace(addrs, 64);
  std::vector<PanicFrame> frames;
  frames.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    PanicFrame f{reinterpret_cast<uint64_t>(addrs[i]), std::nullopt, {}, {}};
    Dl_info dl{};
    if (::dladdr(addrs[i], &dl) != 0) {
      if (dl.dli_saddr) f.symbol_address = reinterpret_cast<uint64_t>(dl.dli_saddr);
      if (dl.dli_fbase) f.module_base = reinterpret_cast<uint64_t>(dl.dli_fbase);
      if (dl.dli_fname) f.module = dl.dli_fname;
      if (dl.dli_sname) {
        int status = 0;
        char* dem = abi::__cxa_demangle(dl.dli_sname, nullptr, nullptr, &status);
        f.symbol = (status == 0 && dem) ? dem : dl.dli_sname;
        std::free(dem);
      }
    }
    frames.push_back(std::move(f));
  }
  std::optional<std::pair<std::string_view, unsigned>> location;
  if (!file.empty()) location = std::pair{file, line};
  return from_frames(frames, payload, location);
}

std::string VeskPanicInfo::to_json() const {
  nlohmann::ordered_json j;
  j["msg"] = msg;
  j["msg_with_symbol"] = msg_with_symbol;
  j["hash"] = hash;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vesk_debug
