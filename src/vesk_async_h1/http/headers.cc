#include "vesk_async_h1/http/headers.h"

#include <algorithm>
#include <cstring>

#include "vesk_async_h1/internal/thread_kept.h"

namespace vesk_async_h1 {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

// Names are compared and lowered eight bytes at a time: a header name is looked up several
// times per request, and the names a server adds itself are long.
constexpr uint64_t kOnes = 0x0101010101010101ULL;

// Each byte of A to Z lowered, every other byte (those of 0x80 and above too) as it was. No
// sum carries into the next byte: a byte's low seven bits plus 0x3f stay below 0x100.
uint64_t lower_word(uint64_t x) {
  const uint64_t low7 = x & (0x7f * kOnes);
  const uint64_t from_a = low7 + (0x80 - 'A') * kOnes;
  const uint64_t past_z = low7 + (0x80 - 'Z' - 1) * kOnes;
  const uint64_t upper = from_a & ~past_z & ~x & (0x80 * kOnes);
  return x | (upper >> 2);
}

uint64_t load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The bytes of a text shorter than eight, as one word; two texts of the same length give the
// same word exactly when their bytes are the same (loads may overlap: both overlap alike).
uint64_t load_short(const char* p, size_t n) {
  if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return a | (uint64_t(b) << 32);
  }
  if (n == 0) return 0;
  return uint64_t(uint8_t(p[0])) | uint64_t(uint8_t(p[n / 2])) << 8 | uint64_t(uint8_t(p[n - 1])) << 16;
}

// Whether a and b, of the same length, are equal once both are lowered; `LowerA` lowers a
// word of a, or passes it as it is when a is known to be in lower case.
template <bool LowerA>
bool same_lowered(const char* a, const char* b, size_t n) {
  auto of_a = [](uint64_t w) { return LowerA ? lower_word(w) : w; };
  if (n < 8) return of_a(load_short(a, n)) == lower_word(load_short(b, n));
  for (size_t i = 0; i + 8 < n; i += 8)
    if (of_a(load8(a + i)) != lower_word(load8(b + i))) return false;
  return of_a(load8(a + n - 8)) == lower_word(load8(b + n - 8));
}

}  // namespace

// A kept slot mostly held this very name before, so that its length is already right.
void assign_lower(std::string& out, std::string_view name) {
  const size_t n = name.size();
  const char* from = name.data();
  if (out.size() != n) {
    // Copied first and lowered where it lies: growing the text by resizing would clear it first.
    out.assign(name);
    from = out.data();
  }
  char* to = out.data();
  if (n < 8) {
    for (size_t i = 0; i < n; ++i) to[i] = lower(from[i]);
    return;
  }
  // The last word may overlap the one before it: its bytes are written twice, alike.
  auto word = [to, from](size_t at) {
    const uint64_t w = lower_word(load8(from + at));
    std::memcpy(to + at, &w, 8);
  };
  for (size_t i = 0; i + 8 < n; i += 8) word(i);
  word(n - 8);
}

bool eq_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && same_lowered<true>(a.data(), b.data(), a.size());
}

std::string to_lower(std::string_view s) {
  std::string out;
  assign_lower(out, s);
  return out;
}

namespace {

// The slots of maps that went are kept for the next maps of the thread. A kept text or value
// list is bounded, so that one large head keeps no large block alive.
constexpr size_t kKeptMaps = 16;
constexpr size_t kFirstSlots = 8;
constexpr size_t kMaxKeptSlots = 32;
constexpr size_t kMaxKeptText = 512;
constexpr size_t kMaxKeptValues = 4;

using KeptSlots = internal::ThreadKept<std::vector<Headers::Entry>, kKeptMaps>;

// Frees what the written slots hold beyond the bounds of what is kept, so that the slots can be
// kept with the rest of their storage; the others were within the bounds when they were kept.
// Dropping the whole map instead would make the next map allocate every name and value afresh.
void trim_to_bounds(std::vector<Headers::Entry>& slots, size_t touched) noexcept {
  for (size_t i = 0; i < touched; ++i) {
    Headers::Entry& e = slots[i];
    if (e.name.capacity() > kMaxKeptText) std::string().swap(e.name);
    if (e.values.capacity() > kMaxKeptValues) {
      std::vector<std::string>().swap(e.values);
      continue;
    }
    for (std::string& v : e.values)
      if (v.capacity() > kMaxKeptText) std::string().swap(v);
  }
}

// The one value of a slot, in the storage it kept.
void set_only(std::vector<std::string>& values, std::string_view value) {
  if (values.empty()) {
    values.emplace_back(value);
    return;
  }
  values.resize(1);
  std::string& v = values.front();
  // A kept slot often held a value of this length (the same peer, the same host).
  if (v.size() == value.size()) {
    // An empty view may carry no pointer at all, which memmove must not be given.
    if (!value.empty()) std::memmove(v.data(), value.data(), value.size());
  } else {
    v.assign(value);
  }
}

}  // namespace

Headers::Headers(const Headers& other) {
  for (const Entry& e : other.entries()) {
    Entry& d = add_slot();
    d.name = e.name;
    d.values = e.values;
  }
}

Headers& Headers::operator=(const Headers& other) {
  if (this == &other) return *this;
  size_ = 0;
  for (const Entry& e : other.entries()) {
    Entry& d = add_slot();
    d.name = e.name;
    d.values = e.values;
  }
  return *this;
}

Headers::Headers(Headers&& other) noexcept
    : slots_(std::move(other.slots_)), size_(other.size_), touched_(other.touched_) {
  other.slots_.clear();
  other.size_ = 0;
  other.touched_ = 0;
}

Headers& Headers::operator=(Headers&& other) noexcept {
  if (this == &other) return *this;
  release();
  slots_ = std::move(other.slots_);
  size_ = other.size_;
  touched_ = other.touched_;
  other.slots_.clear();
  other.size_ = 0;
  other.touched_ = 0;
  return *this;
}

Headers::~Headers() { release(); }

void Headers::release() noexcept {
  const size_t touched = touched_;
  size_ = 0;
  touched_ = 0;
  if (slots_.capacity() == 0) return;
  if (slots_.capacity() <= kMaxKeptSlots) {
    trim_to_bounds(slots_, touched);
    if (KeptSlots::give(std::move(slots_))) return;
  }
  slots_ = std::vector<Entry>();
}

Headers::Entry& Headers::add_slot() {
  if (size_ == slots_.size()) {
    if (slots_.capacity() == 0 && !KeptSlots::take(slots_)) slots_.reserve(kFirstSlots);
    if (size_ == slots_.size()) slots_.emplace_back();
  }
  Entry& e = slots_[size_++];
  if (size_ > touched_) touched_ = size_;
  return e;
}

const Headers::Entry* Headers::find(std::string_view name) const {
  // Stored names are in lower case already: only the name looked up is lowered.
  for (size_t i = 0; i < size_; ++i) {
    const std::string& have = slots_[i].name;
    if (have.size() == name.size() && same_lowered<false>(have.data(), name.data(), name.size())) return &slots_[i];
  }
  return nullptr;
}

Headers::Entry* Headers::find(std::string_view name) {
  return const_cast<Entry*>(static_cast<const Headers*>(this)->find(name));
}

void Headers::append(std::string_view name, std::string_view value) {
  if (Entry* e = find(name)) {
    e->values.emplace_back(value);
    return;
  }
  Entry& e = add_slot();
  assign_lower(e.name, name);
  set_only(e.values, value);
}

void Headers::insert(std::string_view name, std::string_view value) {
  if (Entry* e = find(name)) {
    set_only(e->values, value);
    return;
  }
  Entry& e = add_slot();
  assign_lower(e.name, name);
  set_only(e.values, value);
}

bool Headers::remove(std::string_view name) {
  const Entry* e = find(name);
  if (!e) return false;
  // The removed slot moves behind the entries with its storage.
  auto at = slots_.begin() + (e - slots_.data());
  std::rotate(at, at + 1, slots_.begin() + ptrdiff_t(size_));
  --size_;
  return true;
}

const std::vector<std::string>* Headers::get_all(std::string_view name) const {
  const Entry* e = find(name);
  return e ? &e->values : nullptr;
}

const std::string* Headers::first(std::string_view name) const {
  const Entry* e = find(name);
  return e && !e->values.empty() ? &e->values.front() : nullptr;
}

const std::string* Headers::last(std::string_view name) const {
  const Entry* e = find(name);
  return e && !e->values.empty() ? &e->values.back() : nullptr;
}

// Every value a server takes or a trailer section brings is checked: the bytes' top bits are
// or-ed a word at a time (short texts in overlapping pieces, as names are compared), with one
// test for the whole text.
bool Headers::is_ascii(std::string_view value) {
  constexpr uint64_t kTopBits = 0x80 * kOnes;
  const char* const p = value.data();
  const size_t n = value.size();
  if (n < 8) return (load_short(p, n) & kTopBits) == 0;
  uint64_t any = 0;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) any |= load8(p + i) | load8(p + i + 8) | load8(p + i + 16) | load8(p + i + 24);
  for (; i + 8 < n; i += 8) any |= load8(p + i);
  any |= load8(p + n - 8);
  return (any & kTopBits) == 0;
}

}  // namespace vesk_async_h1
