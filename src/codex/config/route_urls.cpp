// The program's own URLs in Codex's configuration: the route credential and local routes.

#include "base/support/redact.hpp"
#include "base/support/text.hpp"
#include "base/support/url_read.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/config/provider_paths.hpp"

namespace larkspan::codex_config {

bool is_local_route_token(std::string_view text) { return redact::is_route_token(text); }

std::string redact_route_tokens(std::string_view text) { return redact::route_tokens(text); }

namespace {

using provider_paths::strip_trailing_slashes;

/// Host of a parsed URL is "localhost", 127.x.x.x or ::1.
bool loopback_host(const boost::urls::url_view& u) {
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      return u.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return u.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      return u.encoded_host() == "localhost";
    default:
      return false;
  }
}

}  // namespace

bool is_local_route_url(std::string_view url, std::string_view segment) {
  auto parsed = url_read::absolute_uri(text::trim(url));
  if (!parsed) return false;
  const auto& u = *parsed;
  if (u.scheme() != "http" || u.has_userinfo() || u.has_query() || u.has_fragment() || !loopback_host(u))
    return false;
  std::string_view path = strip_trailing_slashes(u.encoded_path());
  if (path.substr(0, 3) != "/u/") return false;
  path.remove_prefix(3);
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view token = path.substr(0, slash);
  std::string_view rest = path.substr(slash + 1);
  return is_local_route_token(token) && rest == segment;
}

std::optional<std::string> mcp_server_url_for(std::string_view base_url) {
  std::string_view s = strip_trailing_slashes(base_url);
  if (s.size() < 3 || s.substr(s.size() - 3) != "/v1") return std::nullopt;
  std::string out(s.substr(0, s.size() - 3));
  out += "/mcp";
  if (!is_local_route_url(out, "mcp")) return std::nullopt;
  return out;
}

bool is_local_mcp_server(const Item& server) {
  if (!server.is_table_like()) return false;
  const Item* url_item = server.get("url");
  if (!url_item) return false;
  auto url = url_item->as_string();
  if (!url) return false;
  if (is_local_route_url(*url, "mcp")) return true;
  static constexpr std::string_view kSuffixes[] = {"/quorvel/mcp", "/delegation/mcp", "/mission/mcp",
                                                   "/local-cli/mcp"};
  for (std::string_view suffix : kSuffixes) {
    std::string_view u = *url;
    if (u.size() >= suffix.size() && u.substr(u.size() - suffix.size()) == suffix) {
      std::string replaced(u.substr(0, u.size() - suffix.size()));
      replaced += "/mcp";
      return is_local_route_url(replaced, "mcp");
    }
  }
  return false;
}

bool is_loopback_http_url(std::string_view url) {
  url = text::trim(url);
  if (url.size() < 7 || url.substr(0, 7) != "http://") return false;
  std::string_view rest = url.substr(7);
  static constexpr std::string_view kHosts[] = {"127.0.0.1", "localhost", "0.0.0.0", "[::1]", "[::]"};
  for (std::string_view host : kHosts) {
    if (rest.substr(0, host.size()) != host) continue;
    if (rest.size() == host.size() || rest[host.size()] == ':' || rest[host.size()] == '/') return true;
  }
  return false;
}

bool is_takeover_url(std::string_view url) {
  std::string_view s = strip_trailing_slashes(text::trim(url));
  if (!is_loopback_http_url(s)) return false;
  std::string_view rest = s.substr(7);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view path = rest.substr(slash + 1);
  if (path.substr(0, 2) != "u/") return false;
  path.remove_prefix(2);
  auto next = path.find('/');
  if (next == std::string_view::npos) return false;
  return path.substr(next + 1) == "v1" && is_local_route_token(path.substr(0, next));
}

}  // namespace larkspan::codex_config
