// The header map of the HTTP message types: names held in lower case (so they compare without
// regard to case), each with one or more text values in the order they were added, names in
// the order of their first insertion.
//
//   Headers h; h.append("Content-Type", "text/plain"); h.first("content-type");  // "text/plain"
//
// A map keeps the storage of its entries when they are removed, and hands it, when the map
// goes, to the next map made on the same thread: a server making one map per request reuses
// the same few blocks of memory instead of allocating its names and values each time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk_async_h1 {

class Headers {
 public:
  struct Entry {
    std::string name;  // lower case
    std::vector<std::string> values;
  };

  Headers() = default;
  Headers(const Headers& other);
  Headers& operator=(const Headers& other);
  Headers(Headers&& other) noexcept;
  Headers& operator=(Headers&& other) noexcept;
  ~Headers();

  // Adds a value after the name's existing ones.
  void append(std::string_view name, std::string_view value);
  // Replaces every value of the name.
  void insert(std::string_view name, std::string_view value);
  bool remove(std::string_view name);
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // nullptr when absent.
  const std::vector<std::string>* get_all(std::string_view name) const;
  const std::string* first(std::string_view name) const;
  const std::string* last(std::string_view name) const;
  std::span<const Entry> entries() const { return {slots_.data(), size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Whether a value can be held as is: ASCII only.
  static bool is_ascii(std::string_view value);

 private:
  const Entry* find(std::string_view name) const;
  Entry* find(std::string_view name);
  // A new entry at the end, made of a kept one where there is one.
  Entry& add_slot();
  // Gives the slots to this thread's store of kept ones.
  void release() noexcept;

  // Invariant: the first size_ slots are the entries; the rest are empty of meaning and keep
  // only their storage. Only the first touched_ slots were written by this map: the others
  // are as they were kept.
  std::vector<Entry> slots_;
  uint32_t size_ = 0;
  uint32_t touched_ = 0;
};

// ASCII case-insensitive equality.
bool eq_ignore_case(std::string_view a, std::string_view b);
std::string to_lower(std::string_view s);
// `s` in lower case into `out`, in the storage `out` has.
void assign_lower(std::string& out, std::string_view s);

}  // namespace vesk_async_h1
