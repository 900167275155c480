#include "proxy/core/http_types.hpp"

#include "base/support/json_text.hpp"

namespace larkspan::proxy::http {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (name_equals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : entries_) {
    if (name_equals(n, name)) out.emplace_back(v);
  }
  return out;
}

bool Headers::contains(std::string_view name) const { return get(name).has_value(); }

void Headers::append(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  remove(name);
  entries_.emplace_back(std::move(name), std::move(value));
}

std::size_t Headers::remove(std::string_view name) {
  const auto before = entries_.size();
  std::erase_if(entries_, [name](const Entry& e) { return name_equals(e.first, name); });
  return before - entries_.size();
}

Reply json_reply(std::uint16_t status, const boost::json::value& body) {
  Reply reply;
  reply.status = status;
  reply.headers.append("content-type", "application/json");
  reply.body = json_text::compact(body);
  return reply;
}

Reply text_reply(std::uint16_t status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.headers.append("content-type", "text/plain; charset=utf-8");
  reply.body = std::move(body);
  return reply;
}

}  // namespace larkspan::proxy::http
