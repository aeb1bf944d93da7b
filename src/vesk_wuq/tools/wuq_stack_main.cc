// wuq-stack: opens one transport stack from a root folder and runs until SIGINT or SIGTERM.
//
//   wuq-stack --root DIR --listen [tcp:]IP:PORT[,[tcp:]IP:PORT…] [--peer FILE …] [--sn FILE …]
//             [--debug IP:PORT]
//
// A listen address is a UDP one; with "tcp:" before it, a TCP one (the stack accepts tunnels
// there and its device lists it, so peers that know only it connect over TCP).
// DIR holds the device identity (device.desc, device.sec; made when missing). Each --peer device
// goes into the stack's device cache, each --sn device into its known super nodes. Once open it
// writes DIR/published.desc (the device as the stack publishes it) and prints one line,
// "device <id> <endpoint> …", on standard output; logs go to standard error. Exit status 0 after
// a stop signal, 1 when the stack cannot open, 2 for bad options or unreadable device files.
// With --debug it serves the debug console on that loopback address; the console reads and
// writes files only in DIR/debug (made when missing), where the peers' device files go too.
//
//   $ printf 'wuq-debug test' | nc -N 127.0.0.1 PORT          ->  "hello\r\nwuq\r\n"
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include <CLI/CLI.hpp>

#include "vesk_base/base/log.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/tools/tool_common.h"

namespace {
constexpr std::string_view kProgram = "wuq-stack";
}  // namespace

int main(int argc, char** argv) {
  using namespace vesk_wuq::tools_internal;
  CLI::App app("Opens one wuq transport stack and runs it until stopped.");
  std::string root, listen, debug;
  std::vector<std::string> peers, sns;
  app.add_option("--root", root, "folder of the device identity")->required();
  app.add_option("--listen", listen,
                 "addresses to bind, UDP as IP:PORT and TCP as tcp:IP:PORT, comma-separated")
      ->required();
  app.add_option("--peer", peers, "device file of a known peer");
  app.add_option("--sn", sns, "device file of a known super node");
  app.add_option("--debug", debug, "loopback address of the debug console, IP:PORT");
  if (auto exit = parse_command_line(app, argc, argv, kProgram)) return *exit;
  auto endpoints = parse_endpoints(listen, true);
  if (!endpoints) return fail(kProgram, 2, endpoints.error().msg());
  vesk_wuq::StackOpenParams params = vesk_wuq::StackOpenParams::create("wuq-stack");
  auto known = read_device_files(peers);
  if (!known) return fail(kProgram, 2, known.error().msg());
  auto known_sn = read_device_files(sns);
  if (!known_sn) return fail(kProgram, 2, known_sn.error().msg());
  if (!debug.empty()) {
    auto addr = vesk_base::SocketAddr::parse(debug);
    if (!addr || !addr->ip().is_v4()) return fail(kProgram, 2, "--debug is not an IPv4 IP:PORT address: " + debug);
    // The stack would refuse it only once open; a bad option ends here, as the others do.
    if (addr->ip().octets()[0] != 127) {
      return fail(kProgram, 2, "--debug is not a loopback address: " + debug);
    }
    vesk_wuq::DebugConfig console;
    console.host = addr->ip().to_string();
    console.port = addr->port();
    params.config.debug = std::move(console);
  }
  params.known_device = std::move(*known);
  params.known_sn = std::move(*known_sn);

  block_stop_signals();
  vesk_base::log::set_max_level(vesk_base::log::Level::Info);
  auto identity = load_or_create_identity(root, *endpoints);
  if (!identity) return fail(kProgram, 2, identity.error().to_string());
  if (params.config.debug) {
    // Absolute and without links, so that absolute paths of a command compare with it.
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::weakly_canonical(std::filesystem::absolute(root, ec) / "debug", ec);
    if (!ec) std::filesystem::create_directories(folder, ec);
    if (ec) return fail(kProgram, 2, "cannot create the console folder under " + root + ": " + ec.message());
    params.config.debug->folder = folder;
  }
  auto stack = vesk_wuq::Stack::open(identity->device, identity->key, std::move(params));
  if (!stack) return fail(kProgram, 1, "open failed: " + stack.error().to_string());
  return publish_and_serve(kProgram, root, (*stack)->local_device(), [&] { (void)(*stack)->close(); });
}
