// The field rules every sync answer is read by.
#include <boost/json/parse.hpp>
#include <charconv>
#include <limits>

#include "base/support/json_read.hpp"
#include "base/support/text.hpp"
#include "workspace/protocol/json_access.hpp"
#include "workspace/protocol/protocol.hpp"
#include "workspace/service/text_rules.hpp"

namespace larkspan::workspace::protocol {
namespace {

using detail::has_control;
using detail::member;

}  // namespace

AppResult<boost::json::value> parse_json_response(std::string_view body) {
  boost::system::error_code ec;
  auto value = json_read::parse(body, ec);
  if (ec) return fail(AppError::msg("workspace response is not valid JSON"));
  return value;
}

const boost::json::value& unwrap_data(const boost::json::value& answer) {
  if (auto* data = member(answer, "data"); data && data->is_object()) return *data;
  return answer;
}

std::vector<const boost::json::value*> find_list(const boost::json::value& value, Names names) {
  std::vector<const boost::json::value*> out;
  if (value.is_array()) {
    for (const auto& element : value.get_array()) out.push_back(&element);
    return out;
  }
  if (!value.is_object()) return out;
  for (auto name : names) {
    const auto* found = member(value, name);
    if (!found) continue;
    if (found->is_array()) {
      for (const auto& element : found->get_array()) out.push_back(&element);
      return out;
    }
    if (found->is_object()) {
      auto inner = find_list(*found, names);
      if (!inner.empty()) return inner;
    }
  }
  return out;
}

std::optional<std::string> first_plain_text(const boost::json::value& object, Names names) {
  for (auto name : names) {
    const auto* v = member(object, name);
    if (!v || !v->is_string()) continue;
    std::string cut = service::cut_chars(service::trim_unicode(v->get_string()), 2048);
    if (cut.empty() || has_control(cut)) continue;
    return cut;
  }
  return std::nullopt;
}

std::optional<std::string> first_text(const boost::json::value& object, Names names) {
  for (auto name : names) {
    const auto* v = member(object, name);
    if (!v || !v->is_string()) continue;
    std::string cut = service::cut_chars(v->get_string(), 524'288);
    if (cut.empty()) continue;
    return cut;
  }
  return std::nullopt;
}

std::optional<std::string> first_short_text(const boost::json::value& object, Names names) {
  for (auto name : names) {
    const auto* v = member(object, name);
    if (!v || !v->is_string()) continue;
    std::string cut = service::cut_chars(service::trim_unicode(v->get_string()), 120);
    if (cut.empty()) continue;
    return cut;
  }
  return std::nullopt;
}

std::optional<bool> first_flag(const boost::json::value& object, Names names) {
  for (auto name : names) {
    const auto* v = member(object, name);
    if (!v) continue;
    if (v->is_bool()) return v->get_bool();
    if (!v->is_string()) continue;
    const std::string word = text::ascii_lower(service::trim_unicode(v->get_string()));
    if (word == "1" || word == "on" || word == "yes" || word == "true") return true;
    if (word == "0" || word == "no" || word == "off" || word == "false") return false;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> first_u64(const boost::json::value& object, Names names) {
  for (auto name : names) {
    const auto* v = member(object, name);
    if (!v) continue;
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64()) {
      if (v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
      continue;
    }
    if (!v->is_string()) continue;
    std::string_view digits = service::trim_unicode(v->get_string());
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) continue;
    bool all_digits = true;
    for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
    if (!all_digits) continue;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    return value;
  }
  return std::nullopt;
}

bool is_json_object_lines(std::string_view text) {
  bool any = false;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (service::trim_unicode(line).empty()) continue;
    boost::system::error_code ec;
    auto value = json_read::parse(line, ec);
    if (ec || !value.is_object()) return false;
    any = true;
  }
  return any;
}

}  // namespace larkspan::workspace::protocol
