// A few objects of one type kept on each thread for reuse: what a message gives back when it
// goes (its header slots, its head text) is taken by the next message made on that thread, so
// a server answering request after request reuses the same blocks of memory.
//
//   std::string head;
//   ThreadKept<std::string, 16>::take(head);      // a kept string, or head left as it was
//   ...
//   ThreadKept<std::string, 16>::give(std::move(head));
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <utility>

namespace vesk_async_h1::internal {

template <class T, size_t N>
class ThreadKept {
 public:
  // Moves a kept object into `out`; false (and `out` unchanged) when none is kept.
  static bool take(T& out) noexcept {
    Store* s = store();
    if (!s || s->count == 0) return false;
    out = std::move(s->items[--s->count]);
    return true;
  }
  // Keeps `v` for a later take; false (and `v` unchanged) when the thread keeps N already or
  // is ending.
  static bool give(T&& v) noexcept {
    Store* s = store();
    if (!s || s->count == N) return false;
    s->items[s->count++] = std::move(v);
    return true;
  }

 private:
  struct Store {
    T items[N];
    size_t count = 0;
  };
  // Made at the thread's first use and freed when the thread ends; a use after that keeps
  // nothing.
  struct Owner {
    ~Owner() {
      delete t_store;
      t_store = nullptr;
      t_gone = true;
    }
  };
  static Store* store() noexcept {
    if (t_store || t_gone) return t_store;
    (void)&t_owner;  // registers the freeing at the thread's end
    t_store = new (std::nothrow) Store;
    return t_store;
  }
  static inline thread_local Store* t_store = nullptr;
  static inline thread_local bool t_gone = false;
  static inline thread_local Owner t_owner;
};

// The texts of messages (heads, bodies, URL parts) kept for reuse on each thread, each holding
// at most kMaxKeptText bytes, so that one large message keeps no large block alive.
inline constexpr size_t kMaxKeptText = 16 * 1024;
using KeptTexts = ThreadKept<std::string, 32>;

// An empty text with the storage of one kept before, or a new empty one.
inline std::string take_text() noexcept {
  std::string t;
  if (KeptTexts::take(t)) t.clear();
  return t;
}

// Keeps the storage of `t` for a later take_text when it has any worth keeping (a short text is
// held in the string itself); `t` may be left empty.
inline void give_text(std::string& t) noexcept {
  if (t.capacity() > std::string().capacity() && t.capacity() <= kMaxKeptText) (void)KeptTexts::give(std::move(t));
}

}  // namespace vesk_async_h1::internal
