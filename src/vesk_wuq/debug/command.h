// The debug console's command language: one line, the operator tool's own command line, cut at
// every single space into words whose first is the program name, matched against the console's
// table and turned into a typed command. Pure: no I/O, no stack. The remote texts stay texts
// here (a device id or a description file), because finding a device needs the stack's device
// cache; the console resolves them before anything runs (debug/stub.h).
//
//   ParsedDebugLine line = parse_debug_line("wuq-debug ping A.desc 3 5");
//   if (auto* answer = std::get_if<std::string>(&line)) write(*answer);   // refused
//   const ParsedDebugCommand& cmd = std::get<ParsedDebugCommand>(line);
//   // resolve cmd.remote texts first; then, if cmd.answer is set, write it instead of running
//
// The arguments are converted in their table order, remotes first; the first conversion that
// fails after the remotes is kept in `answer`, so that a line whose remote cannot be loaded is
// answered for the remote even when a later argument is bad too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vesk_base/objects/chunk.h"
#include "vesk_base/objects/file.h"

namespace vesk_wuq::debug {

// The payloads, generic over what names the remote devices: the parsed line holds their text,
// the command that runs holds the devices (debug/stub.h).
struct DebugCommandTest {};
template <class Remote>
struct DebugCommandPing {
  Remote remote;
  uint32_t count = 0;
  uint64_t timeout_secs = 0;
};
template <class Remote>
struct DebugCommandNc {
  Remote remote;
  uint16_t port = 0;
  uint32_t bench = 0;  // megabytes
  uint32_t task = 1;
};
template <class Remotes>
struct DebugCommandGetChunk {
  Remotes remotes;
  vesk_base::ChunkId chunk_id;
  std::filesystem::path local_path;  // "default" when the line has none; read by nothing
  uint32_t timeout = 0;              // read by nothing
};
template <class Remotes>
struct DebugCommandGetFile {
  Remotes remotes;
  vesk_base::File file;
  std::filesystem::path local_path;
  uint32_t timeout = 0;  // bounds the "waitting.." line only
};
struct DebugCommandPutChunk {
  std::filesystem::path local_path;
};
struct DebugCommandPutFile {
  std::filesystem::path local_path;
};
struct DebugCommandSnConnStatus {
  uint64_t timeout_secs = 0;
};
template <class Remote>
struct DebugCommandBenchDatagram {
  Remote remote;
  bool plaintext = false;
  uint64_t timeout_secs = 0;
};

template <class Remote, class ChunkRemotes, class FileRemotes>
using DebugCommandOf =
    std::variant<DebugCommandTest, DebugCommandPing<Remote>, DebugCommandNc<Remote>, DebugCommandGetChunk<ChunkRemotes>,
                 DebugCommandGetFile<FileRemotes>, DebugCommandPutChunk, DebugCommandPutFile, DebugCommandSnConnStatus,
                 DebugCommandBenchDatagram<Remote>>;

// A line the table accepted: the sub-command with its remote texts (the whole remotes text for
// get_chunk and get_file, cut at "," by the resolver), and the answer of the first argument
// after the remotes that failed to convert, if any.
struct ParsedDebugCommand {
  DebugCommandOf<std::string, std::string, std::string> command;
  std::optional<std::string> answer;
};

// Either the command, or the answer text for a line the console refuses (the parser's own
// message, "no subcommand\r\n", ...).
using ParsedDebugLine = std::variant<ParsedDebugCommand, std::string>;

ParsedDebugLine parse_debug_line(std::string_view text);

// The line cut at every single `sep`: two in a row make an empty word; tabs and line ends stay
// inside their word.
std::vector<std::string> split_debug_words(std::string_view text, char sep = ' ');

// A decimal number of T's width with at most one leading "+": digits only, within range.
template <class T>
std::optional<T> parse_debug_number(std::string_view text);

}  // namespace vesk_wuq::debug
