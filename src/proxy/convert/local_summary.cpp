#include "proxy/convert/local_summary.hpp"

#include <boost/json/parse.hpp>

#include "base/support/base64.hpp"
#include "base/support/text.hpp"

namespace larkspan::proxy::convert {

std::optional<std::string> decode_local_summary(std::string_view text) {
  constexpr std::string_view prefix = "lkz1.";
  if (!text.starts_with(prefix)) return std::nullopt;
  auto bytes = base64::url_decode(text.substr(prefix.size()));
  if (!bytes) return std::nullopt;
  boost::system::error_code ec;
  auto value = boost::json::parse(*bytes, ec);
  if (ec || !value.is_object()) return std::nullopt;
  const auto& o = value.get_object();
  const auto* v = o.if_contains("v");
  const auto* summary = o.if_contains("summary");
  const bool v1 = v && ((v->is_int64() && v->get_int64() == 1) || (v->is_uint64() && v->get_uint64() == 1));
  if (!v1 || summary == nullptr || !summary->is_string() || text::trim(summary->get_string()).empty()) {
    return std::nullopt;
  }
  return std::string(summary->get_string());
}

std::string handoff_text(std::string_view summary) {
  static constexpr std::string_view kPreface =
      "Another language model started to solve this problem and produced a summary of its thinking process. "
      "You also "
      "have access to the state of the tools that were used by that language model. Use this to build on the "
      "work that "
      "has already been done and avoid duplicating work. Here is the summary produced by the other language "
      "model, use "
      "the information in this summary to assist with your own analysis:";
  std::string text(kPreface);
  text += '\n';
  text += summary;
  return text;
}

}  // namespace larkspan::proxy::convert
