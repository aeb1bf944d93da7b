// wuq-sn-double: runs the test super node on UDP until SIGINT or SIGTERM.
//
//   wuq-sn-double --root DIR --listen IP:PORT[,IP:PORT…] [--peer FILE …]
//
// DIR holds its identity (device.desc, device.sec; made when missing); each --peer device is a
// callee it can answer for before that device pings it. Once listening it writes
// DIR/published.desc (what clients pass as --sn) and prints "device <id> <endpoint> …" on
// standard output. Exit status 0 after a stop signal, 1 when it cannot bind, 2 for bad options
// or unreadable device files.
#include <unistd.h>

#include <iostream>

#include <CLI/CLI.hpp>

#include "vesk_base/base/log.h"
#include "vesk_base/crypto/signer_util.h"
#include "vesk_wuq/testing/sn_double.h"
#include "vesk_wuq/tools/tool_common.h"

namespace {
constexpr std::string_view kProgram = "wuq-sn-double";
}  // namespace

int main(int argc, char** argv) {
  using namespace vesk_wuq::tools_internal;
  CLI::App app("Runs the test super node until stopped.");
  std::string root, listen;
  std::vector<std::string> peers;
  app.add_option("--root", root, "folder of the super node's identity")->required();
  app.add_option("--listen", listen, "UDP addresses to bind, IP:PORT[,IP:PORT...]")->required();
  app.add_option("--peer", peers, "device file of a callee");
  if (auto exit = parse_command_line(app, argc, argv, kProgram)) return *exit;
  auto endpoints = parse_endpoints(listen);
  if (!endpoints) return fail(kProgram, 2, endpoints.error().msg());
  auto callees = read_device_files(peers);
  if (!callees) return fail(kProgram, 2, callees.error().msg());

  block_stop_signals();
  vesk_base::log::set_max_level(vesk_base::log::Level::Info);
  auto identity = load_or_create_identity(root, *endpoints);
  if (!identity) return fail(kProgram, 2, identity.error().to_string());
  auto id = identity->device.desc_device_id();
  if (!id) return fail(kProgram, 2, id.error().to_string());
  vesk_wuq::testing::TestDevice t{identity->key, identity->device, *id,
                                  std::make_shared<vesk_base::RsaCPUObjectSigner>(identity->device.desc.public_key,
                                                                                  identity->key)};
  auto sn = vesk_wuq::testing::SnDouble::open(std::move(t), *endpoints);
  if (!sn) return fail(kProgram, 1, "open failed: " + sn.error().to_string());
  for (const auto& d : *callees) (*sn)->add_device(d);
  // The double runs on threads of its own, which end with the process.
  return publish_and_serve(kProgram, root, (*sn)->device(), nullptr);
}
