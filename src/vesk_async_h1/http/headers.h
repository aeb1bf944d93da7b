// The header map of the HTTP message types: names held in lower case (so they compare without
// regard to case), each with one or more text values in the order they were added, names in
// the order of their first insertion.
//
//   Headers h; h.append("Content-Type", "text/plain"); h.first("content-type");  // "text/plain"
#pragma once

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

  // Adds a value after the name's existing ones.
  void append(std::string_view name, std::string value);
  // Replaces every value of the name.
  void insert(std::string_view name, std::string value);
  bool remove(std::string_view name);
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // nullptr when absent.
  const std::vector<std::string>* get_all(std::string_view name) const;
  const std::string* first(std::string_view name) const;
  const std::string* last(std::string_view name) const;
  const std::vector<Entry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // Whether a value can be held as is: ASCII only.
  static bool is_ascii(std::string_view value);

 private:
  const Entry* find(std::string_view name) const;
  Entry* find(std::string_view name);
  std::vector<Entry> entries_;
};

// ASCII case-insensitive equality.
bool eq_ignore_case(std::string_view a, std::string_view b);
std::string to_lower(std::string_view s);

}  // namespace vesk_async_h1
