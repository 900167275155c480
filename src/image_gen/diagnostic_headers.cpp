#include "image_gen/diagnostic_headers.hpp"

#include <array>
#include <string_view>

#include "base/support/text.hpp"

namespace larkspan::image_gen {
namespace {

bool takes_part(const std::string& name) {
  if (name.starts_with("x-codex-")) return name != "x-codex-imagegen-request-id";
  static constexpr std::array<std::string_view, 5> kNames{"cf-ray", "retry-after", "x-request-id",
                                                          "x-error-json", "x-openai-authorization-error"};
  for (const auto n : kNames) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> diagnostic_headers(std::uint16_t status,
                                                                    const Headers& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  if (status >= 200 && status <= 299) return out;
  for (const auto& [raw_name, value] : headers.entries()) {
    const std::string name = text::ascii_lower(raw_name);
    if (!takes_part(name) || !is_header_text(value)) continue;
    out.emplace_back(name, value);
  }
  return out;
}

}  // namespace larkspan::image_gen
