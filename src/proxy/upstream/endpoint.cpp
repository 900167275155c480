#include "proxy/upstream/endpoint.hpp"

#include <algorithm>
#include <vector>

#include "base/support/text.hpp"
#include "base/support/url_join.hpp"
#include "base/support/url_port.hpp"
#include "base/support/url_read.hpp"

namespace larkspan::proxy::upstream {

std::pair<std::string_view, std::optional<std::string_view>> split_query(std::string_view path) {
  auto q = path.find('?');
  if (q == std::string_view::npos) return {path, std::nullopt};
  return {path.substr(0, q), path.substr(q + 1)};
}

namespace {

EndpointTarget fixed_endpoint(std::string_view fixed, std::string_view client_path) {
  auto [before, query] = split_query(client_path);
  (void)before;
  EndpointTarget t;
  t.path = std::string(fixed);
  if (query) {
    t.query = std::string(*query);
    if (!query->empty()) {
      t.path += '?';
      t.path += *query;
    }
  }
  return t;
}

}  // namespace

EndpointTarget chat_endpoint_path(std::string_view client_path) {
  return fixed_endpoint("/chat/completions", client_path);
}

EndpointTarget messages_endpoint_path(std::string_view client_path) {
  return fixed_endpoint("/v1/messages", client_path);
}

bool base_url_ends_with(std::string_view base_url, std::string_view suffix) {
  std::string_view s = text::trim(base_url);
  s = s.substr(0, s.find_first_of("?#"));
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return text::ascii_lower(s).ends_with(suffix);
}

std::string full_url_with_query(std::string_view full_url, std::optional<std::string_view> query) {
  return url_join::with_query(full_url, query.value_or(std::string_view()));
}

namespace {

// The path as the URL stands for it: "." and ".." segments resolved (the URL library
// keeps them as written). A resolved "." or ".." leaves a trailing "/".
std::string without_dot_segments(std::string_view path) {
  std::vector<std::string_view> kept;
  bool ends_in_folder = false;
  std::size_t at = path.starts_with('/') ? 1 : 0;
  while (at <= path.size()) {
    const auto end = std::min(path.find('/', at), path.size());
    const auto segment = path.substr(at, end - at);
    ends_in_folder = segment == "." || segment == "..";
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (segment != ".") {
      kept.push_back(segment);
    }
    at = end + 1;
  }
  std::string out;
  for (auto segment : kept) {
    out += '/';
    out += segment;
  }
  if (ends_in_folder) out += '/';
  return out;
}

}  // namespace

ProxyResult<std::string> derive_alpha_search_url(std::string_view full_url,
                                                 std::optional<std::string_view> client_query) {
  std::string_view raw = text::trim(full_url);
  auto parsed = url_read::uri(raw);
  if (!parsed)
    return error::fail(ProxyError::config_error("Codex Alpha Search requires a valid full Responses URL"));
  std::string_view rest = raw.substr(0, raw.find('#'));
  std::string_view base_query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    base_query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string path = without_dot_segments(parsed->path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string_view suffix;
  if (path.size() > 17 && path.ends_with("/responses/compact")) {
    suffix = "/responses/compact";
  } else if (path.size() >= 10 && path.ends_with("/responses")) {
    suffix = "/responses";
  } else {
    return error::fail(
        ProxyError::config_error("Codex Alpha Search cannot derive /alpha/search from an opaque full URL; "
                                 "use a base URL or a full URL ending in /responses"));
  }
  if (!rest.ends_with(suffix)) {
    return error::fail(
        ProxyError::config_error("Codex Alpha Search cannot derive /alpha/search from this full URL; write "
                                 "it without dot segments or escapes, ending in /responses"));
  }
  std::string out(rest.substr(0, rest.size() - suffix.size()));
  out += "/alpha/search";
  const bool has_client = client_query && !client_query->empty();
  if (!base_query.empty() && has_client) {
    out += '?';
    out += base_query;
    out += '&';
    out += *client_query;
  } else if (!base_query.empty()) {
    out += '?';
    out += base_query;
  } else if (has_client) {
    out += '?';
    out += *client_query;
  }
  return out;
}

std::string loggable_target(std::string_view url) {
  const bool scheme_less = url.starts_with("//");
  std::string text = scheme_less ? "https:" + std::string(url) : std::string(url);
  auto parsed = url_read::uri(text);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return "[invalid target]";
  std::string scheme = text::ascii_lower(parsed->scheme());
  std::string out = scheme_less ? "//" : scheme + "://";
  out += text::ascii_lower(parsed->encoded_host_address());
  const auto port = url_port::written(*parsed);
  if (!port) return "[invalid target]";
  if (*port) {
    const bool is_default = (scheme == "http" && **port == 80) || (scheme == "https" && **port == 443);
    if (!is_default) {
      out += ':';
      out += parsed->port();
    }
  }
  return out;
}

bool is_responses_path(std::string_view path) {
  auto p = split_query(path).first;
  return p == "/responses" || p == "/v1/responses";
}

bool is_compact_path(std::string_view path) {
  auto p = split_query(path).first;
  return p == "/responses/compact" || p == "/v1/responses/compact";
}

}  // namespace larkspan::proxy::upstream
