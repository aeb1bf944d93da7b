#include "vesk_async_h1/http/headers.h"

#include <algorithm>

#include "vesk_async_h1/internal/thread_kept.h"

namespace vesk_async_h1 {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
}  // namespace

bool eq_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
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

// Whether the slots that were written stay within the bounds of what is kept; the others
// were within them when they were kept.
bool worth_keeping(const std::vector<Headers::Entry>& slots, size_t touched) {
  if (slots.capacity() > kMaxKeptSlots) return false;
  for (size_t i = 0; i < touched; ++i) {
    const Headers::Entry& e = slots[i];
    if (e.name.capacity() > kMaxKeptText || e.values.capacity() > kMaxKeptValues) return false;
    for (const std::string& v : e.values)
      if (v.capacity() > kMaxKeptText) return false;
  }
  return true;
}

void set_lower(std::string& out, std::string_view name) {
  out.resize(name.size());
  for (size_t i = 0; i < name.size(); ++i) out[i] = lower(name[i]);
}

// The one value of a slot, in the storage it kept.
void set_only(std::vector<std::string>& values, std::string_view value) {
  if (values.empty()) {
    values.emplace_back(value);
    return;
  }
  values.resize(1);
  values.front().assign(value);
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
  if (!worth_keeping(slots_, touched) || !KeptSlots::give(std::move(slots_))) slots_ = std::vector<Entry>();
  slots_.clear();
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
  for (size_t i = 0; i < size_; ++i)
    if (eq_ignore_case(slots_[i].name, name)) return &slots_[i];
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
  set_lower(e.name, name);
  set_only(e.values, value);
}

void Headers::insert(std::string_view name, std::string_view value) {
  if (Entry* e = find(name)) {
    set_only(e->values, value);
    return;
  }
  Entry& e = add_slot();
  set_lower(e.name, name);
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

bool Headers::is_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return uint8_t(c) < 0x80; });
}

}  // namespace vesk_async_h1
