#include <boost/json/object.hpp>

#include "base/support/text.hpp"
#include "base/support/url_port.hpp"
#include "base/support/url_read.hpp"
#include "proxy/endpoints/account_passthrough.hpp"
#include "proxy/relay/relay_headers.hpp"

namespace larkspan::proxy::account_passthrough {
namespace {

bool is_path_or_below(std::string_view path, std::string_view base) {
  return path == base || (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/');
}

bool visible_ascii(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return true;
}

bool starts_with_any(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

/// A lower-case path segment that reads "." or ".." once every "%2e" in it is read as ".".
bool is_dot_segment(std::string_view segment) {
  int dots = 0;
  while (!segment.empty()) {
    if (segment.starts_with('.')) {
      segment.remove_prefix(1);
    } else if (segment.starts_with("%2e")) {
      segment.remove_prefix(3);
    } else {
      return false;
    }
    if (++dots > 2) return false;
  }
  return dots > 0;
}

}  // namespace

bool is_analytics_path(std::string_view path) {
  return is_path_or_below(path, "/backend-api/codex/analytics-events");
}

bool is_plugin_mcp_path(std::string_view path) { return is_path_or_below(path, "/backend-api/ps/mcp"); }

bool wants_upgrade(const core::Headers& headers) {
  if (headers.contains("upgrade") || headers.contains("sec-websocket-key")) return true;
  for (auto value : headers.get_all("connection")) {
    if (visible_ascii(value) && text::ascii_lower(value).find("upgrade") != std::string::npos) return true;
  }
  return false;
}

bool websocket_upgrade_headers(const core::Headers& headers) {
  auto upgrade = headers.get("upgrade");
  if (!upgrade || !visible_ascii(*upgrade) || !text::ascii_iequals(*upgrade, "websocket")) return false;
  return headers.contains("sec-websocket-key") && headers.contains("sec-websocket-version");
}

std::optional<std::string> bearer_token(const core::Headers& headers) {
  auto values = headers.get_all("authorization");
  if (values.size() != 1 || !visible_ascii(values[0])) return std::nullopt;
  std::string_view value = values[0];
  auto space = value.find(' ');
  if (space == std::string_view::npos || !text::ascii_iequals(value.substr(0, space), "bearer"))
    return std::nullopt;
  std::string_view token = text::trim(value.substr(space + 1));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::optional<boost::urls::url> upstream_url(std::string_view origin, std::string_view path,
                                             std::string_view query, bool has_query) {
  if (!path.starts_with("/backend-api/")) return std::nullopt;
  // A "." or ".." segment, written plainly or percent-encoded, would leave the prefix once normalised.
  std::size_t start = 1;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    std::string segment = text::ascii_lower(
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (is_dot_segment(segment)) return std::nullopt;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  auto base = url_read::uri(origin);
  if (!base || !url_port::in_range(*base)) return std::nullopt;
  boost::urls::url url(*base);
  auto set = url.set_encoded_path(path);
  (void)set;
  if (has_query) {
    url.set_encoded_query(query);
  } else {
    url.remove_query();
  }
  if (!std::string_view(url.encoded_path()).starts_with("/backend-api/")) return std::nullopt;
  return url;
}

core::Headers forward_request_headers(const core::Headers& headers) {
  // Hop-by-hop headers, and those the client names in Connection, end at this proxy.
  core::Headers end_to_end = headers;
  relay::strip_hop_by_hop(end_to_end);
  core::Headers out;
  for (const auto& [name, value] : end_to_end.entries()) {
    const std::string lower = text::ascii_lower(name);
    const bool keep = lower == "authorization" || lower == "chatgpt-account-id" || lower == "originator" ||
                      lower == "user-agent" || lower == "accept" || lower == "accept-language" ||
                      lower == "content-type" || lower == "cache-control" || lower == "session_id" ||
                      starts_with_any(lower, {"oai-", "openai-", "x-openai-", "x-codex-"});
    if (keep) out.append(name, value);
  }
  return out;
}

bool relayed_response_header(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  static constexpr std::string_view kKept[] = {
      "content-type",  "content-encoding", "content-language", "etag",
      "cache-control", "expires",          "last-modified",    "vary",
      "retry-after",   "www-authenticate", "location",         "x-request-id"};
  for (auto k : kKept) {
    if (lower == k) return true;
  }
  return starts_with_any(lower, {"openai-", "x-openai-", "x-codex-"});
}

core::Reply error_reply(std::uint16_t status, std::string_view code, std::string message,
                        std::string log_text) {
  boost::json::object error;
  error["type"] = code;
  error["message"] = message;
  boost::json::object body;
  body["error"] = std::move(error);
  core::Reply reply = core::json_reply(status, body);
  reply.extensions.insert(core::ResponseErrorSummary{std::move(log_text)});
  return reply;
}

}  // namespace larkspan::proxy::account_passthrough
