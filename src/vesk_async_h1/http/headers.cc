#include "vesk_async_h1/http/headers.h"

#include <algorithm>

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

const Headers::Entry* Headers::find(std::string_view name) const {
  for (const Entry& e : entries_)
    if (eq_ignore_case(e.name, name)) return &e;
  return nullptr;
}

Headers::Entry* Headers::find(std::string_view name) {
  return const_cast<Entry*>(static_cast<const Headers*>(this)->find(name));
}

void Headers::append(std::string_view name, std::string value) {
  if (Entry* e = find(name)) {
    e->values.push_back(std::move(value));
    return;
  }
  // Room for a usual head's fields at once, rather than growing one by one.
  if (entries_.empty()) entries_.reserve(8);
  entries_.push_back(Entry{to_lower(name), {std::move(value)}});
}

void Headers::insert(std::string_view name, std::string value) {
  if (Entry* e = find(name)) {
    e->values.clear();
    e->values.push_back(std::move(value));
    return;
  }
  entries_.push_back(Entry{to_lower(name), {std::move(value)}});
}

bool Headers::remove(std::string_view name) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return eq_ignore_case(e.name, name); });
  if (it == entries_.end()) return false;
  entries_.erase(it);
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
