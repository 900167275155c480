#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/url/url.hpp>

#include "base/support/json_text.hpp"
#include "base/support/url_port.hpp"
#include "base/support/url_read.hpp"
#include "proxy/core/json_canonical.hpp"
#include "proxy/forward/forward_request.hpp"

namespace larkspan::proxy::forward {

namespace json = boost::json;

void collect_cache_controls(const json::value& value, std::uint64_t& count, std::set<std::string>& ttls) {
  if (const auto* a = value.if_array()) {
    for (const auto& v : *a) collect_cache_controls(v, count, ttls);
    return;
  }
  const auto* o = value.if_object();
  if (o == nullptr) return;
  if (const auto* cc = o->if_contains("cache_control")) {
    ++count;
    const json::value* ttl = cc->is_object() ? cc->get_object().if_contains("ttl") : nullptr;
    ttls.insert(ttl != nullptr && ttl->is_string() ? std::string(ttl->get_string()) : std::string("default"));
  }
  for (const auto& member : *o) collect_cache_controls(member.value(), count, ttls);
}

std::optional<std::string> describe_json_value(const json::value* value) {
  if (value == nullptr) return std::nullopt;
  switch (value->kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return value->get_bool() ? "true" : "false";
    case json::kind::string:
      return std::string(value->get_string());
    case json::kind::array:
      return fmt::format("array(len={})", value->get_array().size());
    case json::kind::object:
      return fmt::format("object(len={})", value->get_object().size());
    default:
      return json_text::compact(*value);
  }
}

std::string loggable_endpoint(std::string_view endpoint) {
  // A text that starts with "//" is read as an https URL and written back without the scheme.
  const bool scheme_less = endpoint.starts_with("//");
  constexpr std::string_view kAssumedScheme = "https:";
  const std::string text =
      scheme_less ? std::string(kAssumedScheme) + std::string(endpoint) : std::string(endpoint);
  if (auto parsed = url_read::uri(text)) {
    boost::urls::url url(*parsed);
    url.remove_userinfo();
    url.remove_query();
    url.remove_fragment();
    url.normalize_scheme();
    url.normalize_authority();
    const bool http = url.scheme_id() == boost::urls::scheme::http;
    const bool https = url.scheme_id() == boost::urls::scheme::https;
    const auto port = url_port::written(url);
    if (port && *port && ((http && **port == 80) || (https && **port == 443))) url.remove_port();
    if ((http || https) && url.encoded_path().empty()) url.set_path_absolute(true);
    std::string out(url.buffer());
    if (scheme_less) out.erase(0, kAssumedScheme.size());
    return out;
  }
  std::string_view cut = endpoint.substr(0, endpoint.find_first_of("?#"));
  if (const auto at = cut.find('@'); at != std::string_view::npos && at < cut.find('/'))
    cut.remove_prefix(at + 1);
  return std::string(cut);
}

void log_cache_trace(const app_config::Provider& provider, std::string_view endpoint,
                     std::optional<std::string_view> api_format, const json::value& body,
                     bool session_client_provided) {
  if (!spdlog::should_log(spdlog::level::debug)) return;
  const json::object* o = body.if_object();
  const auto member = [o](std::string_view key) -> const json::value* {
    return o ? o->if_contains(key) : nullptr;
  };
  const auto hash = [&](std::string_view key) { return json_canonical::canonical_hash(member(key)); };
  std::string cache_key = "absent";
  if (const auto* k = member("prompt_cache_key"); k && k->is_string()) {
    cache_key = fmt::format("present(len={})", k->get_string().size());
  }
  std::uint64_t count = 0;
  std::set<std::string> ttls;
  collect_cache_controls(body, count, ttls);
  const std::string controls =
      count == 0 ? "none" : fmt::format("count={},ttls={}", count, fmt::join(ttls, "|"));
  spdlog::debug(
      "[CacheTrace] app={}, provider={}, endpoint={}, api_format={}, session_client_provided={}, "
      "prompt_cache_key={}, "
      "store={}, stream={}, instructions_hash={}, system_hash={}, tools_hash={}, input_hash={}, "
      "messages_hash={}, "
      "include_hash={}, cache_controls={}, body_hash={}",
      "codex", provider.id, loggable_endpoint(endpoint), api_format.value_or("native"),
      session_client_provided ? "true" : "false", cache_key,
      describe_json_value(member("store")).value_or("absent"),
      describe_json_value(member("stream")).value_or("absent"), hash("instructions"), hash("system"),
      hash("tools"), hash("input"), hash("messages"), hash("include"), controls,
      json_canonical::canonical_hash(&body));
}

}  // namespace larkspan::proxy::forward
