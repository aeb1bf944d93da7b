// The record of one panic: the panic text with two renderings of the call stack, and a hash
// of the stack that names the panic file and groups reports of the same failure.
//
//   auto info = VeskPanicInfo::capture("boom", "src/x.cc", 12);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk_debug {

// One frame: the start of its function and the base of the module holding it, when known.
struct PanicFrame {
  uint64_t symbol_address;
  std::optional<uint64_t> module_base;
  std::string symbol;  // demangled name, or empty
  std::string module;  // module path, or empty
};

struct VeskPanicInfo {
  std::string msg;
  std::string msg_with_symbol;
  std::string hash;

  // Captures the calling thread's stack and builds the record.
  static VeskPanicInfo capture(std::string_view payload, std::string_view file, unsigned line);
  // Builds the record from given frames; logs the hash and both texts.
  static VeskPanicInfo from_frames(const std::vector<PanicFrame>& frames, std::string_view payload,
                                   std::optional<std::pair<std::string_view, unsigned>> location);
  // "thread '<name>' panicked at '<payload>': <file>:<line>\n<stack>"
  static std::string format_info(std::string_view payload,
                                 std::optional<std::pair<std::string_view, unsigned>> location,
                                 std::string_view stack);
  // {"msg":...,"msg_with_symbol":...,"hash":...}
  std::string to_json() const;
};

// The calling thread's name: "main" for the main thread, "unnamed" for a thread never named.
std::string current_thread_name();

namespace panic_internal {
std::string stack_hash(const std::vector<PanicFrame>& frames);
std::string module_relative_stack(const std::vector<PanicFrame>& frames);
}  // namespace panic_internal

}  // namespace vesk_debug
