// The listeners of one kind of event, called in turn on the emitting thread under the list's
// lock; the first failure stops the emit and is its result.
//
//   SyncEventManagerSync<VeskPanicInfo, void> panic_event;
//   panic_event.add_listener(std::make_unique<MyListener>());
//   VESK_TRY(auto last, panic_event.emit(info));   // nullopt: no listener
//
// A listener must not emit on, add to or remove from its own manager: it would wait for ever.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "vesk_base/base/error.h"
#include "vesk_base/base/fatal.h"

namespace vesk_util {

namespace util_internal {
struct None {};  // the parameter or result of an event that has none
template <class T>
using Slot = std::conditional_t<std::is_void_v<T>, None, T>;
}  // namespace util_internal

template <class P, class R>
class EventListenerSyncRoutine {
 public:
  virtual ~EventListenerSyncRoutine() = default;
  virtual vesk_base::ZarvyResult<util_internal::Slot<R>> on_event(const util_internal::Slot<P>& param) = 0;
};

template <class P, class R>
class SyncEventManager {
 public:
  using Listener = EventListenerSyncRoutine<P, R>;

  // Gives the listener's id, unique within this manager.
  uint32_t add_listener(std::unique_ptr<Listener> l) {
    uint32_t id = next_id_++;
    listeners_.emplace_back(id, std::move(l));
    return id;
  }
  bool remove_listener(uint32_t id) {
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
      if (it->first == id) {
        listeners_.erase(it);
        return true;
      }
    }
    return false;
  }
  vesk_base::ZarvyResult<std::optional<util_internal::Slot<R>>> emit(const util_internal::Slot<P>& param) {
    std::optional<util_internal::Slot<R>> last;
    for (auto& [id, l] : listeners_) {
      auto r = l->on_event(param);
      if (!r.has_value()) return std::move(r).error();
      last = std::move(r).value();
    }
    return last;
  }
  bool empty() const { return listeners_.empty(); }

 private:
  std::vector<std::pair<uint32_t, std::unique_ptr<Listener>>> listeners_;
  uint32_t next_id_ = 1;
};

// The shared handle: copies share one list. A listener that unwinds poisons the list, and
// every later emit is fatal.
template <class P, class R>
class SyncEventManagerSync {
 public:
  using Listener = EventListenerSyncRoutine<P, R>;
  using Param = util_internal::Slot<P>;
  using Result = util_internal::Slot<R>;

  SyncEventManagerSync() : inner_(std::make_shared<Inner>()) {}

  uint32_t add_listener(std::unique_ptr<Listener> l) {
    auto g = lock();
    return inner_->manager.add_listener(std::move(l));
  }
  bool remove_listener(uint32_t id) {
    auto g = lock();
    return inner_->manager.remove_listener(id);
  }
  // nullopt when the list is empty, else the last listener's result; or the first error.
  vesk_base::ZarvyResult<std::optional<Result>> emit(const Param& param = Param{}) {
    auto g = lock();
    int uncaught = std::uncaught_exceptions();
    struct Poisoner {
      Inner& in;
      int uncaught;
      ~Poisoner() {
        if (std::uncaught_exceptions() > uncaught) in.poisoned = true;
      }
    } poisoner{*inner_, uncaught};
    return inner_->manager.emit(param);
  }

 private:
  struct Inner {
    std::mutex mu;
    bool poisoned = false;
    SyncEventManager<P, R> manager;
  };
  std::unique_lock<std::mutex> lock() {
    std::unique_lock<std::mutex> g(inner_->mu);
    if (inner_->poisoned) vesk_fatal("sync event manager lock poisoned");
    return g;
  }
  std::shared_ptr<Inner> inner_;
};

}  // namespace vesk_util
