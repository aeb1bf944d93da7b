#include "vesk_wuq/debug/command.h"

#include <array>
#include <charconv>

#include <CLI/CLI.hpp>

#include "vesk_base/base/hex.h"
#include "vesk_base/codec/raw/raw_codec.h"

namespace vesk_wuq::debug {

namespace {

// The texts of one sub-command's positional arguments, in table order.
struct Positionals {
  CLI::App* app = nullptr;
  std::array<std::string, 4> words;
  std::array<CLI::Option*, 4> options{};
};

// The console's table. The program's own options belong to the operator's tool: accepted and
// ignored. "-h" is the host, so help is "--help" only.
struct DebugTable {
  CLI::App app{"wuq stack debug", "wuq-debug"};
  std::string host = "127.0.0.1";
  std::string port = "12345";
  std::array<Positionals, 9> subs;

  static constexpr std::array<std::string_view, 9> kNames{"test",    "ping",     "nc",
                                                          "get_chunk", "get_file", "put_chunk",
                                                          "put_file", "sn_conn_status", "bench_datagram"};

  DebugTable() {
    app.set_help_flag("--help");
    app.add_option("-h,--host", host, "connect remote host")->option_text("host")->capture_default_str();
    app.add_option("-p,--port", port, "local server port")->option_text("port")->capture_default_str();
    app.require_subcommand(0, 1);
    // name: positional names, how many of them are required.
    struct Row {
      std::array<const char*, 4> args;
      size_t count;
      size_t required;
    };
    static constexpr std::array<Row, 9> kRows{{
        {{}, 0, 0},
        {{"remote", "count", "timeout"}, 3, 3},
        {{"remote", "port", "bench", "task"}, 4, 2},
        {{"remotes", "timeout", "chunk_id", "local_path"}, 4, 3},
        {{"remotes", "timeout", "file_id", "local_path"}, 4, 4},
        {{"local_path"}, 1, 1},
        {{"local_path"}, 1, 1},
        {{"timeout"}, 1, 1},
        {{"remote", "plaintext", "timeout"}, 3, 3},
    }};
    for (size_t i = 0; i < kNames.size(); ++i) {
      Positionals& p = subs[i];
      p.app = app.add_subcommand(std::string(kNames[i]));
      for (size_t a = 0; a < kRows[i].count; ++a) {
        CLI::Option* opt = p.app->add_option(kRows[i].args[a], p.words[a]);
        if (a < kRows[i].required) opt->required();
        p.options[a] = opt;
      }
    }
  }
};

std::string invalid_number(std::string_view name, std::string_view text) {
  return "invalid " + std::string(name) + ", not a decimal number in range: " + std::string(text) + "\r\n";
}

// Converts into `out` or records the first failure in `answer`.
template <class T>
void number(std::optional<std::string>& answer, std::string_view name, const std::string& text, T& out) {
  if (answer) return;
  std::optional<T> v = parse_debug_number<T>(text);
  if (!v) {
    answer = invalid_number(name, text);
    return;
  }
  out = *v;
}

ParsedDebugCommand convert(size_t index, const Positionals& p) {
  ParsedDebugCommand out;
  std::optional<std::string>& answer = out.answer;
  const auto& w = p.words;
  switch (index) {
    case 0:
      out.command = DebugCommandTest{};
      break;
    case 1: {
      DebugCommandPing<std::string> c{w[0]};
      number(answer, "count", w[1], c.count);
      number(answer, "timeout", w[2], c.timeout_secs);
      out.command = std::move(c);
      break;
    }
    case 2: {
      DebugCommandNc<std::string> c{w[0]};
      number(answer, "port", w[1], c.port);
      number(answer, "bench", p.options[2]->count() ? w[2] : std::string("0"), c.bench);
      number(answer, "task", p.options[3]->count() ? w[3] : std::string("1"), c.task);
      out.command = std::move(c);
      break;
    }
    case 3: {
      DebugCommandGetChunk<std::string> c;
      c.remotes = w[0];
      auto id = vesk_base::ChunkId::from_str(w[2]);
      if (!id) {
        answer = "load chunk_id " + w[2] + " fail: " + id.error().to_string() + "\r\n";
      } else {
        c.chunk_id = *id;
      }
      c.local_path = p.options[3]->count() ? w[3] : std::string("default");
      number(answer, "timeout", w[1], c.timeout);
      out.command = std::move(c);
      break;
    }
    case 4: {
      DebugCommandGetFile<std::string> c;
      c.remotes = w[0];
      auto bytes = vesk_base::hex_decode(w[2]);
      if (!bytes) {
        answer = "load file_id " + w[2] + " fail: " + bytes.error().to_string();
      } else {
        // Bytes after the object are ignored: the line may carry a longer encoding.
        auto file = vesk_base::raw_decode<vesk_base::File>(*bytes);
        if (!file) {
          answer = "load file_id " + w[2] + " fail: " + file.error().to_string();
        } else {
          c.file = std::move(file->first);
        }
      }
      c.local_path = w[3];
      number(answer, "timeout", w[1], c.timeout);
      out.command = std::move(c);
      break;
    }
    case 5:
      out.command = DebugCommandPutChunk{w[0]};
      break;
    case 6:
      out.command = DebugCommandPutFile{w[0]};
      break;
    case 7: {
      DebugCommandSnConnStatus c;
      number(answer, "timeout", w[0], c.timeout_secs);
      out.command = c;
      break;
    }
    default: {
      DebugCommandBenchDatagram<std::string> c{w[0]};
      uint32_t plaintext = 0;
      number(answer, "plaintext", w[1], plaintext);
      c.plaintext = plaintext != 0;
      number(answer, "timeout", w[2], c.timeout_secs);
      out.command = std::move(c);
      break;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> split_debug_words(std::string_view text, char sep) {
  std::vector<std::string> words;
  size_t start = 0;
  for (;;) {
    size_t sp = text.find(sep, start);
    if (sp == std::string_view::npos) {
      words.emplace_back(text.substr(start));
      return words;
    }
    words.emplace_back(text.substr(start, sp - start));
    start = sp + 1;
  }
}

template <class T>
std::optional<T> parse_debug_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

template std::optional<uint16_t> parse_debug_number<uint16_t>(std::string_view);
template std::optional<uint32_t> parse_debug_number<uint32_t>(std::string_view);
template std::optional<uint64_t> parse_debug_number<uint64_t>(std::string_view);

ParsedDebugLine parse_debug_line(std::string_view text) {
  DebugTable table;
  std::vector<std::string> words = split_debug_words(text);
  // The first word is the program name, never matched; CLI11 takes the rest in reverse.
  std::vector<std::string> args(words.rbegin(), words.rend() - 1);
  try {
    table.app.parse(args);
  } catch (const CLI::CallForHelp&) {
    return table.app.help();
  } catch (const CLI::ParseError& e) {
    return std::string(e.what());
  }
  std::vector<CLI::App*> chosen = table.app.get_subcommands();
  if (chosen.empty()) return std::string("no subcommand\r\n");
  for (size_t i = 0; i < table.subs.size(); ++i) {
    if (table.subs[i].app == chosen.front()) return convert(i, table.subs[i]);
  }
  return "invalid subcommand " + chosen.front()->get_name() + "\r\n";
}

}  // namespace vesk_wuq::debug
