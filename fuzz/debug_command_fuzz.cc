// links: vesk_wuq
// The debug console's command line into a command value, never run: any bytes give a command
// or an answer text, never a crash or an escaping exception. The input is read as words, so that
// the fuzzer reaches the sub-commands, options, numbers, hex File ids and paths; what parses
// keeps its words: each number, printed and parsed again, is the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "vesk_base/base/log.h"
#include "vesk_wuq/debug/command.h"

namespace {

using namespace vesk_wuq::debug;

template <class T>
void same_number(T v) {
  if (parse_debug_number<T>(std::to_string(v)) != v) std::abort();
  if (parse_debug_number<T>("+" + std::to_string(v)) != v) std::abort();
}

void check(const ParsedDebugCommand& parsed) {
  if (parsed.answer) {
    if (parsed.answer->empty()) std::abort();
    return;
  }
  std::visit(
      [](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, DebugCommandPing<std::string>>) {
          same_number(c.count);
          same_number(c.timeout_secs);
        } else if constexpr (std::is_same_v<C, DebugCommandNc<std::string>>) {
          same_number(c.port);
          same_number(c.bench);
          same_number(c.task);
        } else if constexpr (std::is_same_v<C, DebugCommandGetChunk<std::string>>) {
          if (*vesk_base::ChunkId::from_str(c.chunk_id.to_string()) != c.chunk_id) std::abort();
        } else if constexpr (std::is_same_v<C, DebugCommandSnConnStatus>) {
          same_number(c.timeout_secs);
        }
      },
      parsed.command);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  // As sent, and behind the program name with the first byte choosing a sub-command, so that
  // most inputs get past the table to the conversions.
  static constexpr std::string_view kSubs[] = {"test",     "ping",      "nc",       "get_chunk",     "get_file",
                                               "put_chunk", "put_file", "sn_conn_status", "bench_datagram"};
  for (int round = 0; round < 2; ++round) {
    std::string line(raw);
    if (round == 1) {
      if (raw.empty()) break;
      line = "wuq-debug " + std::string(kSubs[static_cast<uint8_t>(raw[0]) % 9]) + " " + std::string(raw.substr(1));
    }
    ParsedDebugLine parsed = parse_debug_line(line);
    if (auto* answer = std::get_if<std::string>(&parsed)) {
      if (answer->empty()) std::abort();
    } else {
      check(std::get<ParsedDebugCommand>(parsed));
    }
  }
  return 0;
}
