#include "base/support/headers.hpp"

#include <algorithm>

#include "base/support/text.hpp"

namespace larkspan {

bool header_name_equals(std::string_view a, std::string_view b) { return text::ascii_iequals(a, b); }

bool is_header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (header_name_equals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : entries_) {
    if (header_name_equals(n, name)) out.emplace_back(v);
  }
  return out;
}

bool Headers::contains(std::string_view name) const { return get(name).has_value(); }

void Headers::set(std::string_view name, std::string value) {
  auto first = entries_.begin();
  while (first != entries_.end() && !header_name_equals(first->first, name)) ++first;
  if (first == entries_.end()) {
    entries_.emplace_back(std::string(name), std::move(value));
    return;
  }
  first->first.assign(name);
  first->second = std::move(value);
  // Later values under the name go; the other lines keep their order.
  const auto later = std::remove_if(first + 1, entries_.end(),
                                    [name](const Entry& e) { return header_name_equals(e.first, name); });
  entries_.erase(later, entries_.end());
}

std::size_t Headers::remove(std::string_view name) {
  return std::erase_if(entries_, [name](const Entry& e) { return header_name_equals(e.first, name); });
}

}  // namespace larkspan
