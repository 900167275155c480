/*
 * Decides whether a request may use the local proxy. check_access requires a loopback Host, then
 * no Origin header, then the route token, and stops at the first failure with a ready JSON reply.
 * The token comes from a "/u/<token>" path prefix or else from a bearer header; for a path token
 * the decision also carries the remaining path, which strip_route_prefix writes into the request.
 * Tokens and remaining paths are views, so the text they were cut from must outlive them.
 */
#include "proxy/server/access_control.hpp"

#include <boost/url/grammar/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/authority_rule.hpp>

#include "base/support/json_text.hpp"
#include "base/support/url_port.hpp"

namespace larkspan::proxy::server {
namespace {

// The unsigned type matters: bytes from 0x80 up compare as large values and are refused, as is
// 0x7F.
bool visible_ascii_or_tab(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool is_tcp_port(std::string_view digits) { return url_port::from_digits(digits).has_value(); }

bool is_127_ipv4(std::string_view host) {
  auto v4 = boost::urls::parse_ipv4_address(host);
  return v4 && (v4->to_uint() >> 24) == 127;
}

// Indexed by language; entry 0 also serves as the text kept in AccessRejection.
constexpr std::string_view kUnauthorizedTexts[4] = {
    "local proxy authentication required",
    "本地代理需要鉴权，此次请求未携带正确的凭据。",
    "本機代理需要驗證，此次請求未攜帶正確的憑證。",
    "ローカルプロキシの認証が必要です。このリクエストには正しい認証情報がありません。",
};

std::string denied_body(std::string_view text) {
  boost::json::object inner;
  inner["type"] = "local_proxy_access_denied";
  inner["message"] = text;
  boost::json::object outer;
  outer["error"] = std::move(inner);
  return json_text::compact(outer);
}

/// "127.0.0.1" or "[::1]", with or without a port: the Host header of nearly every request.
bool is_plain_loopback_authority(std::string_view host) {
  for (std::string_view address : {std::string_view("127.0.0.1"), std::string_view("[::1]")}) {
    if (!host.starts_with(address)) continue;
    const auto rest = host.substr(address.size());
    return rest.empty() || (rest.front() == ':' && is_tcp_port(rest.substr(1)));
  }
  return false;
}

}  // namespace

// A missing Host is refused, and so are names, "localhost" included, since nothing is resolved.
// IPv6 loopback is compared as text, so it must be written "[::1]".
bool is_loopback_host(const core::Headers& headers) {
  const auto host = headers.get("host");
  if (!host || !visible_ascii_or_tab(*host)) return false;
  if (is_plain_loopback_authority(*host)) return true;
  auto authority = boost::urls::parse_authority(*host);
  if (!authority) return false;
  // No user-info in a Host header, and a port only as a number a TCP port can have.
  if (authority->has_userinfo()) return false;
  if (authority->has_port() && !is_tcp_port(authority->port())) return false;
  const auto h = authority->encoded_host();
  if (h == "127.0.0.1" || h == "[::1]") return true;
  return authority->host_type() == boost::urls::host_type::ipv4 && is_127_ipv4(h);
}

// "/u/abc/v1/x" gives token "abc" and rest "/v1/x"; "/u/abc" gives rest "/"; "/u//v1" has an empty
// token and gives none. Nothing is percent-decoded.
std::optional<PathToken> path_route_token(std::string_view path) {
  if (!path.starts_with("/u/")) return std::nullopt;
  const auto after = path.substr(3);
  const auto slash = after.find('/');
  const auto token = after.substr(0, slash);
  if (token.empty()) return std::nullopt;
  const std::string_view rest = slash == std::string_view::npos ? std::string_view("/") : after.substr(slash);
  return PathToken{token, rest};
}

// The scheme matches in any letter case and exactly one space must follow it: with two, the token
// would start with a space and is refused.
std::optional<std::string_view> bearer_token(std::string_view value) {
  if (!visible_ascii_or_tab(value)) return std::nullopt;
  const auto space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto scheme = value.substr(0, space);
  const auto token = value.substr(space + 1);
  if (scheme.size() != 6) return std::nullopt;
  constexpr std::string_view kBearer = "bearer";
  for (std::size_t i = 0; i < 6; ++i) {
    char c = scheme[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kBearer[i]) return std::nullopt;
  }
  if (token.empty()) return std::nullopt;
  for (char c : token) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') return std::nullopt;
  }
  return token;
}

// Runs over the longer length without an early exit, so the time does not show where the first
// difference lies. The shorter text is padded with zeros; the length difference in `diff` keeps
// "a" and "a\0" unequal. Both token readers refuse an empty token, so an empty route token matches
// no request.
bool tokens_equal(std::string_view a, std::string_view b) {
  const std::size_t n = std::max(a.size(), b.size());
  // The length difference and every byte difference go into one accumulator.
  volatile std::size_t diff = a.size() ^ b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = diff | static_cast<std::size_t>(x ^ y);
  }
  return diff == 0;
}

core::Reply access_denied_response(std::uint16_t status, std::string_view text) {
  core::Reply reply;
  reply.status = status;
  reply.headers.append("cache-control", "no-store");
  reply.headers.append("content-type", "application/json");
  reply.body = denied_body(text);
  reply.extensions.insert(AccessRejection{std::string(text)});
  return reply;
}

core::Reply unauthorized_response(core::LanguageIndex index) {
  auto reply = access_denied_response(401, kUnauthorizedTexts[0]);
  if (index != 0) {
    // Any index other than 2 or 3 takes entry 1. Just the body is replaced, so the AccessRejection
    // extension keeps the English text.
    const auto i = (index == 2 || index == 3) ? index : 1;
    reply.body = denied_body(kUnauthorizedTexts[i]);
  }
  return reply;
}

AccessDecision check_access(const core::Request& request, std::string_view route_token) {
  AccessDecision decision;
  if (!is_loopback_host(request.headers)) {
    decision.rejection = access_denied_response(421, "invalid local proxy host");
    return decision;
  }
  // Presence alone decides; the header's value is not looked at.
  if (request.headers.contains("origin")) {
    decision.rejection = access_denied_response(403, "browser origins are not accepted");
    return decision;
  }
  std::optional<std::string_view> token;
  const std::string_view path = request.path.empty() ? std::string_view("/") : std::string_view(request.path);
  // A path token takes precedence: if it is wrong, the header is not tried.
  if (auto from_path = path_route_token(path)) {
    token = from_path->token;
    decision.token_from_path = true;
    decision.rest = from_path->rest;
  } else if (auto header = request.headers.get("x-lk-dev-token")) {
    token = bearer_token(*header);
  }
  // On this rejection `rest` may still be set, so token_from_path is what tells whether it
  // applies.
  if (!token || !tokens_equal(*token, route_token)) {
    decision.rejection = unauthorized_response(core::ui_language_index());
    decision.token_from_path = false;
  }
  return decision;
}

// With rest "/v1/x" and query "a=1" the target becomes "/v1/x?a=1". `rest` may view request.path,
// so both strings are built from it before that path is replaced; such a view must not be used
// afterwards.
void strip_route_prefix(core::Request& request, std::string_view rest) {
  std::string target(rest);
  if (request.has_query) {
    target += '?';
    target += request.query;
  }
  // A rest and query that do not form a valid origin-form target leave the request as it was.
  if (!boost::urls::parse_origin_form(target)) return;
  request.path = std::string(rest);
  request.target = std::move(target);
}

}  // namespace larkspan::proxy::server
