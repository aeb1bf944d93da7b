// wuq-stream-sink: a test peer that opens one transport stack, takes every stream on one virtual
// port and reads it to its end, discarding the bytes; runs until SIGINT or SIGTERM (or a kill).
//
//   wuq-stream-sink --root DIR --listen IP:PORT[,IP:PORT…] --vport N
//
// DIR holds the device identity (device.desc, device.sec; made when missing). Each stream's
// question is answered "ok". Once listening it writes DIR/published.desc and prints one line,
// "device <id> <endpoint> …", on standard output; logs go to standard error. Exit status 0 after
// a stop signal, 1 when the stack cannot open or listen, 2 for bad options.
#include <unistd.h>

#include <iostream>
#include <thread>

#include <CLI/CLI.hpp>

#include "vesk_base/base/log.h"
#include "vesk_runtime/runtime.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/testing/blocking_poll.h"
#include "vesk_wuq/tools/tool_common.h"

namespace {

constexpr std::string_view kProgram = "wuq-stream-sink";

// Reads `s` until its end or an error, then lets it go.
void drain(vesk_wuq::StreamGuard s) {
  vesk_wuq::Bytes buf(256 * 1024);
  for (;;) {
    auto n = vesk_wuq::testing::read_some(s, buf);
    if (!n || *n == 0) return;
  }
}

// Takes the next stream of `listener`, answers it and drains it on a thread of its own.
void accept_next(std::shared_ptr<vesk_wuq::StreamListener> listener) {
  listener->next([listener](std::optional<vesk_wuq::PreAcceptedStream> s) {
    if (!s) return;
    vesk_wuq::StreamGuard stream = std::move(s->stream);
    stream.stream()->confirm(vesk_wuq::Bytes{'o', 'k'}, [](vesk_wuq::ZarvyResult<void>) {});
    std::thread(drain, std::move(stream)).detach();
    accept_next(listener);
  });
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vesk_wuq::tools_internal;
  CLI::App app("Opens one wuq transport stack and reads every stream on one virtual port to its end.");
  std::string root, listen;
  uint16_t vport = 0;
  app.add_option("--root", root, "folder of the device identity")->required();
  app.add_option("--listen", listen, "UDP addresses to bind, IP:PORT[,IP:PORT...]")->required();
  app.add_option("--vport", vport, "virtual port of the streams")->required();
  if (auto exit = parse_command_line(app, argc, argv, kProgram)) return *exit;
  auto endpoints = parse_endpoints(listen);
  if (!endpoints) return fail(kProgram, 2, endpoints.error().msg());

  block_stop_signals();
  vesk_base::log::set_max_level(vesk_base::log::Level::Info);
  auto identity = load_or_create_identity(root, *endpoints);
  if (!identity) return fail(kProgram, 2, identity.error().to_string());
  auto stack = vesk_wuq::Stack::open(identity->device, identity->key, vesk_wuq::StackOpenParams::create("sink"));
  if (!stack) return fail(kProgram, 1, "open failed: " + stack.error().to_string());
  auto listener = (*stack)->stream_manager()->listen(vport);
  if (!listener) {
    (void)(*stack)->close();
    vesk_runtime::shutdown();
    return fail(kProgram, 1, "listen failed: " + listener.error().to_string());
  }
  accept_next(listener->listener());
  return publish_and_serve(kProgram, root, (*stack)->local_device(), [&] { (void)(*stack)->close(); });
}
