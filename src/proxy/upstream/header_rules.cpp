#include "proxy/upstream/header_rules.hpp"

#include <spdlog/spdlog.h>

#include <array>

#include "base/support/text.hpp"
#include "base/support/url_read.hpp"
#include "proxy/core/ui_language.hpp"

namespace larkspan::proxy::upstream {
namespace {

using text::ascii_iequals;

constexpr std::array<std::string_view, 35> kDroppedClientHeaders = {"te",
                                                                    "cf-ray",
                                                                    "trailer",
                                                                    "upgrade",
                                                                    "forwarded",
                                                                    "connection",
                                                                    "keep-alive",
                                                                    "cf-visitor",
                                                                    "x-trace-id",
                                                                    "tracestate",
                                                                    "x-azure-ref",
                                                                    "x-b3-spanid",
                                                                    "traceparent",
                                                                    "cf-ipcountry",
                                                                    "x-azure-fdid",
                                                                    "x-request-id",
                                                                    "x-b3-traceid",
                                                                    "x-b3-sampled",
                                                                    "content-length",
                                                                    "true-client-ip",
                                                                    "x-amzn-trace-id",
                                                                    "proxy-connection",
                                                                    "x-forwarded-host",
                                                                    "x-forwarded-port",
                                                                    "cf-connecting-ip",
                                                                    "fastly-client-ip",
                                                                    "x-azure-clientip",
                                                                    "x-correlation-id",
                                                                    "transfer-encoding",
                                                                    "x-forwarded-proto",
                                                                    "akamai-origin-hop",
                                                                    "x-b3-parentspanid",
                                                                    "proxy-authenticate",
                                                                    "proxy-authorization",
                                                                    "x-akamai-config-log-detail"};

constexpr std::array<std::string_view, 43> kProtectedOverrides = {"te",
                                                                  "host",
                                                                  "cf-ray",
                                                                  "trailer",
                                                                  "upgrade",
                                                                  "x-api-key",
                                                                  "forwarded",
                                                                  "connection",
                                                                  "session_id",
                                                                  "cf-visitor",
                                                                  "x-trace-id",
                                                                  "tracestate",
                                                                  "x-azure-ref",
                                                                  "x-b3-spanid",
                                                                  "traceparent",
                                                                  "content-type",
                                                                  "cf-ipcountry",
                                                                  "x-azure-fdid",
                                                                  "x-request-id",
                                                                  "x-b3-traceid",
                                                                  "x-b3-sampled",
                                                                  "authorization",
                                                                  "content-length",
                                                                  "x-goog-api-key",
                                                                  "true-client-ip",
                                                                  "accept-encoding",
                                                                  "x-amzn-trace-id",
                                                                  "x-forwarded-host",
                                                                  "x-forwarded-port",
                                                                  "cf-connecting-ip",
                                                                  "fastly-client-ip",
                                                                  "x-azure-clientip",
                                                                  "x-correlation-id",
                                                                  "transfer-encoding",
                                                                  "x-codex-window-id",
                                                                  "x-forwarded-proto",
                                                                  "akamai-origin-hop",
                                                                  "x-b3-parentspanid",
                                                                  "proxy-authenticate",
                                                                  "chatgpt-account-id",
                                                                  "proxy-authorization",
                                                                  "x-client-request-id",
                                                                  "x-akamai-config-log-detail"};

/// Whether `name`, in any letter case, is one of the lower-case names of `set`.
template <std::size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view name) {
  for (auto s : set) {
    if (s.size() == name.size() && ascii_iequals(s, name)) return true;
  }
  return false;
}

// The header names the client's Connection headers list: hop-by-hop by the client's own word,
// so they end at this proxy like the fixed hop-by-hop names do.
std::vector<std::string> connection_nominated(const Headers& client) {
  std::vector<std::string> names;
  for (const auto& [name, value] : client.entries()) {
    if (!ascii_iequals(name, "connection")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const auto token = text::trim(rest.substr(0, comma));
      if (!token.empty()) names.push_back(text::ascii_lower(token));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return names;
}

bool nominated_by(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names) {
    if (ascii_iequals(n, name)) return true;
  }
  return false;
}

}  // namespace

bool is_valid_header_value(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 32 && u != '\t') || u == 127) return false;
  }
  return true;
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

bool strip_account_headers(std::string_view n) {
  static constexpr std::array<std::string_view, 11> kNames = {
      "thread-id",          "originator",          "session_id",         "session-id",
      "openai-beta",        "openai-project",      "conversation_id",    "x-openai-subagent",
      "chatgpt-account-id", "x-client-request-id", "openai-organization"};
  if (in(kNames, n)) return true;
  if (n.size() >= 12 && n.starts_with("x-stainless-")) return true;
  if (n.size() >= 8 && n.starts_with("x-codex-")) return true;
  return false;
}

bool passthrough_headers(std::string_view n) {
  return n == "x-codex-installation-id" || n == "x-codex-turn-metadata";
}

bool chatgpt_account_header(std::string_view name, bool upstream_is_official) {
  return !upstream_is_official && ascii_iequals(name, "chatgpt-account-id");
}

bool is_protected_override_name(std::string_view n) {
  return in(kProtectedOverrides, n) || ascii_iequals(n, kLocalTokenHeader);
}

bool is_managed_provider(const app_config::Provider& p) {
  return p.id == "lk-dev-managed" || p.id == "custom-managed";
}

Headers build_outgoing_headers(const Headers& client, const HeaderPlan& plan) {
  std::optional<std::string> user_agent;
  if (plan.custom_user_agent) {
    std::string_view t = text::trim(*plan.custom_user_agent);
    if (!t.empty() && is_valid_header_value(t)) user_agent = std::string(t);
  }
  if (!user_agent && plan.impersonate_claude_code) user_agent = "claude-cli/1.0.119 (external, cli)";
  std::optional<std::string> parsed_host_text;
  if (!plan.host_text) parsed_host_text = upstream_host_text(plan.url);
  const std::optional<std::string>& host_text = plan.host_text ? *plan.host_text : parsed_host_text;
  std::optional<std::string> beta;
  if (plan.impersonate_claude_code) {
    beta = plan.model_marker_stripped ? "claude-code-20250219,context-1m-2025-08-07" : "claude-code-20250219";
  } else if (plan.model_marker_stripped) {
    beta = "context-1m-2025-08-07";
  }
  const bool beta_valid = beta && is_valid_header_value(*beta);

  Headers out;
  bool credentials_done = false, accept_seen = false, accept_encoding_seen = false, user_agent_seen = false,
       beta_seen = false;
  auto add_credentials = [&] {
    for (const auto& [n, v] : plan.auth_headers) out.append(n, v);
    credentials_done = true;
  };
  const auto hop_by_hop = connection_nominated(client);
  for (const auto& [name, value] : client.entries()) {
    if (ascii_iequals(name, kLocalTokenHeader)) continue;
    if (in(kDroppedClientHeaders, name)) continue;
    // Host and the credential headers are replaced below whatever the client says of them.
    const bool replaced = ascii_iequals(name, "host") || ascii_iequals(name, "authorization") ||
                          ascii_iequals(name, "x-api-key") || ascii_iequals(name, "x-goog-api-key");
    if (!replaced && nominated_by(hop_by_hop, name)) continue;
    if (ascii_iequals(name, "host")) {
      if (host_text && is_valid_header_value(*host_text)) out.append("host", *host_text);
      continue;
    }
    if (ascii_iequals(name, "authorization") || ascii_iequals(name, "x-api-key") ||
        ascii_iequals(name, "x-goog-api-key")) {
      if (plan.client_auth_passthrough) {
        // The placeholder Codex holds is no credential: it never leaves the proxy.
        if (value.find(kPlaceholderKey) == std::string::npos) out.append(name, value);
      } else if (plan.is_official && ascii_iequals(name, "authorization")) {
        out.append(name, value);
      } else if (!credentials_done) {
        add_credentials();
      }
      continue;
    }
    if (plan.impersonate_claude_code && ascii_iequals(name, "x-app")) continue;
    if (plan.anthropic && strip_account_headers(name)) continue;
    if (passthrough_headers(name) && !plan.is_official && !plan.is_managed) continue;
    if (chatgpt_account_header(name, plan.is_official)) continue;
    if (plan.anthropic && ascii_iequals(name, "accept")) {
      if (!accept_seen) out.append("accept", "application/json");
      accept_seen = true;
      continue;
    }
    if (ascii_iequals(name, "accept-encoding")) {
      if (!accept_encoding_seen) {
        if (plan.identity_encoding) {
          out.append("accept-encoding", "identity");
        } else {
          out.append(name, value);
        }
      }
      accept_encoding_seen = true;
      continue;
    }
    if (ascii_iequals(name, "user-agent")) {
      if (!user_agent_seen) {
        if (user_agent) {
          out.append("user-agent", *user_agent);
        } else {
          out.append(name, value);
        }
      }
      user_agent_seen = true;
      continue;
    }
    if (ascii_iequals(name, "anthropic-beta")) {
      if (!beta_seen && beta_valid) out.append("anthropic-beta", *beta);
      beta_seen = true;
      continue;
    }
    if (ascii_iequals(name, "anthropic-version")) continue;
    out.append(name, value);
  }
  if (!credentials_done) add_credentials();
  if (plan.identity_encoding && !accept_encoding_seen) out.append("accept-encoding", "identity");
  if (plan.anthropic && !accept_seen) out.append("accept", "application/json");
  if (plan.impersonate_claude_code) out.append("x-app", "cli");
  if (!user_agent_seen && user_agent) out.append("user-agent", *user_agent);
  if (!beta_seen && beta_valid) out.append("anthropic-beta", *beta);
  if (plan.anthropic) out.append("anthropic-version", "2023-06-01");
  return out;
}

void restore_header_cases(Headers& outgoing, const core::OriginalHeaderCases& cases) {
  for (auto& entry : outgoing.entries()) {
    for (const auto& [lower, spelled] : cases.pairs) {
      if (lower.size() == entry.first.size() && ascii_iequals(lower, entry.first)) {
        if (spelled != entry.first) entry.first = spelled;
        break;
      }
    }
  }
}

void filter_request_headers(Headers& outgoing, const app_config::LocalProxyRequestOverrides* overrides) {
  if (!overrides) return;
  for (const auto& [raw_name, value] : overrides->headers) {
    std::string_view trimmed = text::trim(raw_name);
    if (trimmed.empty()) {
      spdlog::warn("[LocalProxyOverrides] Ignoring header override with empty name");
      continue;
    }
    std::string lower = text::ascii_lower(trimmed);
    if (!is_valid_header_name(lower)) {
      spdlog::warn("[LocalProxyOverrides] Ignoring invalid header override name: {}", raw_name);
      continue;
    }
    if (is_protected_override_name(lower)) {
      spdlog::debug("[LocalProxyOverrides] Ignoring protected header override: {}", lower);
      continue;
    }
    if (!is_valid_header_value(value)) {
      spdlog::warn("[LocalProxyOverrides] Ignoring invalid header override value for {}", lower);
      continue;
    }
    outgoing.set(lower, value);
  }
}

std::optional<std::string> upstream_host_text(std::string_view url) {
  auto parsed = url_read::uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  std::string out(parsed->encoded_host());
  if (parsed->has_port()) {
    out += ':';
    out += parsed->port();
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool is_managed_auth_service(std::string_view url) {
  auto parsed = url_read::uri(url);
  if (!parsed || parsed->encoded_host().empty()) return false;
  std::string host = text::ascii_lower(parsed->encoded_host());
  std::string_view path = parsed->encoded_path();
  constexpr std::string_view kCopilot = "githubcopilot.com";
  return host == kCopilot ||
         (host.size() > kCopilot.size() && host.ends_with(kCopilot) &&
          host[host.size() - kCopilot.size() - 1] == '.') ||
         (host == "api.x.ai" && path.starts_with("/v1/")) ||
         (host == "chatgpt.com" && path.starts_with("/backend-api/codex"));
}

ProxyResult<void> reject_unresolved_managed_auth(std::string_view url, const Headers& outgoing) {
  return reject_placeholder_when_managed(is_managed_auth_service(url), outgoing);
}

ProxyResult<void> reject_placeholder_when_managed(bool managed_auth_service, const Headers& outgoing) {
  if (!managed_auth_service) return {};
  for (const auto& [name, value] : outgoing.entries()) {
    bool printable = true;
    for (char c : value) {
      auto u = static_cast<unsigned char>(c);
      if (u != '\t' && (u < 0x20 || u > 0x7E)) printable = false;
    }
    if (printable && value.find(kPlaceholderKey) != std::string::npos) {
      return error::fail(ProxyError::auth_error(
          "Managed account proxy auth was not resolved; FHJLX_BVRKMKC must not be sent upstream"));
    }
  }
  return {};
}

ProxyResult<void> check_official_client_auth(
    const Headers& client, const std::function<std::optional<std::string>(const Headers&)>& load) {
  static constexpr std::array<std::string_view, 4> kNoLogin = {
      "Codex has no official ChatGPT login. Please sign in to ChatGPT in Codex and try again.",
      "Codex 未登录官方 ChatGPT。请先在 Codex 中登录 ChatGPT，然后重试。",
      "Codex 未登入官方 ChatGPT。請先在 Codex 中登入 ChatGPT，然後再試一次。",
      "Codex に公式の ChatGPT ログインがありません。Codex で ChatGPT "
      "にログインしてから、もう一度お試しください。"};
  static constexpr std::array<std::string_view, 4> kPlaceholder = {
      "Switched to the official OpenAI provider. Please restart Codex or start a new session to load the "
      "official login.",
      "已切换到官方 OpenAI 连接。请重启 Codex 或新建会话，以加载官方登录。",
      "已切換到官方 OpenAI 連線。請重新啟動 Codex 或開啟新的工作階段，以載入官方登入。",
      "公式の OpenAI 接続に切り替えました。公式ログインを読み込むには、Codex "
      "を再起動するか新しいセッションを始めてください。"};
  auto index = std::min<std::size_t>(core::ui_language_index(), 3);
  auto value = client.get("authorization");
  bool printable = value.has_value();
  if (value) {
    for (char c : *value) {
      auto u = static_cast<unsigned char>(c);
      if (u != '\t' && (u < 0x20 || u > 0x7E)) printable = false;
    }
  }
  if (!value || !printable || text::trim(*value).empty()) {
    return error::fail(ProxyError::auth_error(std::string(kNoLogin[index])));
  }
  if (text::trim(*value).find(kPlaceholderKey) != std::string_view::npos) {
    return error::fail(ProxyError::auth_error(std::string(kPlaceholder[index])));
  }
  if (load) {
    if (auto text = load(client)) return error::fail(ProxyError::auth_error(*text));
  }
  return {};
}

}  // namespace larkspan::proxy::upstream
