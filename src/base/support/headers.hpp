// HTTP header lines, the one header type of the program: the proxy's requests and
// replies and the outbound client's requests and replies use it alike, so a reply
// passes from one to the other without a copy. Keeps the sender's order and
// spelling; never merges or folds values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspan {

/// Header lines in order; a name may repeat. Lookups ignore ASCII case.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  /// The first value under `name`.
  std::optional<std::string_view> get(std::string_view name) const;
  /// Every value under `name`, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const;
  /// Adds one more value (repeats allowed).
  void append(std::string name, std::string value) {
    entries_.emplace_back(std::move(name), std::move(value));
  }
  /// Replaces every value under `name` by one value, kept at the position of the
  /// first old one (or appended when there was none).
  void set(std::string_view name, std::string value);
  /// Removes every value under `name`; returns how many were removed.
  std::size_t remove(std::string_view name);

  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>& entries() { return entries_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

 private:
  std::vector<Entry> entries_;
};

/// True when two header names are equal without regard to ASCII case.
bool header_name_equals(std::string_view a, std::string_view b);

/// True when a value may stand in a header line as it is: tab and visible ASCII
/// (0x20 to 0x7E) only.
bool is_header_text(std::string_view value);

}  // namespace larkspan
