// The debug console of a stack: a TCP service on which an operator's tool sends one command
// line and reads text answers until the console closes the connection. It is a local operator
// tool: it listens on a loopback address unless the settings allow another one outright, reads
// at most 64 KiB per line within 30 seconds, serves at most 16 connections at once (more are
// closed as they are accepted), and takes paths only inside its console folder.
//
//   VESK_CO_TRY(DebugStub console, co_await DebugStub::open(weak_stack, store));
//   console.listen();          // the accept loop runs on its own from here
//   // $ printf 'wuq-debug test' | nc -N 127.0.0.1 PORT   ->  "hello\r\nwuq\r\n"
//
// Lives as long as its accept loop and its connections, or until closed; holds the stack only
// weakly.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "vesk_runtime/task.h"
#include "vesk_wuq/debug/command.h"
#include "vesk_wuq/debug/stack.h"

namespace vesk_wuq::debug {

// The command as it runs: remotes found (ping, nc and bench_datagram hold the whole device,
// get_chunk the descriptions, get_file the ids).
using DebugCommand = DebugCommandOf<Device, std::vector<DeviceDesc>, std::vector<DeviceId>>;

// The console's bounds. The defaults are the console's; tests shorten the waits.
struct DebugStubLimits {
  size_t max_line = size_t{64} << 10;
  size_t max_connections = 16;
  std::chrono::milliseconds read_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds sn_check_interval = std::chrono::milliseconds(200);
  std::chrono::milliseconds chunk_poll_interval = std::chrono::milliseconds(200);
  std::chrono::seconds chunk_wait = std::chrono::seconds(600);
  uint32_t bench_datagram_end = 65535;  // sizes 1 up to this one, excluded
};

class DebugConnection;

class DebugStub {
 public:
  // Binds the console's listener on the stack's `debug` settings. A host that is not a dotted
  // IPv4 address fails InvalidParam; one that is not a loopback address fails PermissionDenied
  // unless `debug.allow_any_address`; a bind failure is the converted I/O error.
  static Task<ZarvyResult<DebugStub>> open(std::weak_ptr<DebugStack> stack, std::shared_ptr<MemChunkStore> store,
                                           DebugStubLimits limits = {});
  // The same, for a caller outside the runtime's tasks (the stack as it opens): nothing in the
  // opening waits.
  static ZarvyResult<DebugStub> bind(std::weak_ptr<DebugStack> stack, std::shared_ptr<MemChunkStore> store,
                                     DebugStubLimits limits = {});

  // Starts the accept loop; returns at once.
  void listen();
  // Stops the console for good, from a thread of its own (never a worker): the accept loop ends
  // and the listener is closed before it returns, so the port is free again; the connections'
  // tasks are aborted and end on their own. Later calls do nothing.
  void close() const;
  // The port the listener is bound to (the settings' port, or the one the system chose for 0).
  uint16_t port() const;

  // Runs one command line, writing its answers to `conn`.
  Task<void> handle_command(std::string text, std::shared_ptr<DebugConnection> conn) const;

  // Turns one remote text (a device id the cache knows, or a description file inside the console
  // folder) into its device. A device read from a file is added to the cache when it is new there.
  Task<ZarvyResult<Device>> remote_device(DebugStack& stack, const std::string& text) const;

  struct Impl;

 private:
  explicit DebugStub(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vesk_wuq::debug
