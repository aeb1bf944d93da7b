// The bind state: whether this device is bound to its owner, on disk and in memory.
//
// A device is bound once its identity folder holds device.desc (a Device object) and
// device.sec, or once a bind was recorded in this process; nothing turns it back. The bind
// record ext_info (the owner's hex and the client's index) is optional. Each time the state
// becomes bound the bind event is raised once, in a task of its own, never under the state's
// lock. While unbound, a monitor task re-reads the folder every few seconds, so identity files
// written by another process are noticed; it skips its pass while a bind is in flight.
//
//   BindState state(dir / "device.desc", dir / "device.sec", dir / "ext_info");
//   (void)state.load();                      // failures are logged; the state stays unbound
//   if (!state.is_bind()) state.start_monitor_bind();
//   state.bind_event().add_listener(std::make_unique<MyListener>());
//
// Every operation takes the state's checked lock for its whole length (file reads and writes
// included) and never takes it twice; copies of a BindState share one state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qor_control/request.h"
#include "vesk_debug/check/reenter_mutex.h"
#include "vesk_util/util/event_manager.h"

namespace qor_control {

// The bind record, kept in ext_info as {"owner":"<hex>","index":<i32>}.
struct BindExtInfo {
  std::string owner;
  int32_t index = 0;

  std::string to_json() const;
  // An object with both keys (others ignored) or the array [owner, index].
  static ZarvyResult<BindExtInfo> parse(std::string_view text);
};

using BindEvent = vesk_util::SyncEventManagerSync<void, void>;

class BindState {
 public:
  BindState(std::filesystem::path desc_file, std::filesystem::path sec_file, std::filesystem::path ext_info_file);

  // Reads the identity files: missing ones leave the state unbound without error; an
  // undecodable device.desc fails Unknown "load device file error! file=..." and changes
  // nothing; a missing or damaged ext_info never fails the load.
  ZarvyResult<void> load();
  bool is_bind() const;
  // Whether device.desc and then device.sec exist (any kind of entry counts).
  bool is_desc_exists() const;
  // Records a bind made in this process: writes ext_info (0644, atomically), takes the
  // texts as given, marks the state bound and raises the event. Never fails: a record that
  // cannot be written is logged and lost at exit.
  void on_bind(std::string owner, int32_t index, std::string desc, std::string device_id);
  // Never fails; problems decoding the device leave fields empty and are logged.
  BindInfo fill_bind_info() const;
  // The compact JSON of fill_bind_info(), worked out once per change of the state.
  std::string bind_info_json() const;
  // Appends bind_info_json() to `out` under the one look at the state, and gives whether the
  // state is bound at that moment, so that the two agree.
  bool append_bind_info_json(std::string& out) const;
  // The same, also giving the generation of the state the text belongs to.
  bool append_bind_info_json(std::string& out, uint64_t& generation) const;
  // A number that changes with every change of what is_bind() or bind_info_json() give,
  // read without the lock: a text kept with the generation it was made at is current while
  // the generation is.
  uint64_t generation() const;
  // Starts the monitor task: it ends on the first pass that finds the state bound.
  void start_monitor_bind(std::chrono::steady_clock::duration interval = std::chrono::seconds(5));
  // The event raised each time the state becomes bound; copies share the listener list.
  BindEvent bind_event() const;

  // While set, the monitor leaves the files alone (a bind is writing them).
  void set_bind_in_flight(bool v);

  struct Impl;
  struct Shared;

 private:
  static ZarvyResult<void> load_locked(Shared& shared, Impl& s);
  static BindInfo fill_locked(const Impl& s);
  // One pass of the monitor under the lock; true once bound.
  bool monitor_pass();
  std::shared_ptr<Shared> shared_;
};

}  // namespace qor_control
