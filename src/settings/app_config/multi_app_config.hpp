// MultiAppConfig: the record of the legacy `config.json` (providers per application
// kind as top-level keys, MCP servers, prompts, common configuration snippets).
// Read once at start-up and handed to the import into the database.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/support/record.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::app_config {

/// For which applications an MCP server is switched on.
struct McpApps {
  bool claude = false;
  bool codex = false;

  friend bool operator==(const McpApps&, const McpApps&) = default;

  static constexpr auto schema() {
    using namespace record;
    return define("McpApps", field("claude", &McpApps::claude), field("codex", &McpApps::codex)).defaulted();
  }
};

/// One entry of the unified MCP server list.
struct McpServer {
  std::string id;
  std::string name;
  boost::json::value server;  // launch or connection description, kept as read
  McpApps apps;
  std::optional<std::string> description;
  std::optional<std::string> homepage;
  std::optional<std::string> docs;
  std::vector<std::string> tags;

  friend bool operator==(const McpServer&, const McpServer&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = McpServer;
    return define("McpServer", field("id", &S::id), field("name", &S::name), field("server", &S::server),
                  field("apps", &S::apps), field("description", &S::description),
                  field("homepage", &S::homepage), field("docs", &S::docs),
                  field("tags", &S::tags).defaulted().omit_empty());
  }
};

/// An old per-application MCP list: server id -> the old entry, unchanged.
struct McpConfig {
  record::Map<boost::json::value> servers;

  bool empty() const { return servers.empty(); }
  friend bool operator==(const McpConfig&, const McpConfig&) = default;

  static constexpr auto schema() {
    using namespace record;
    return define("McpConfig", field("servers", &McpConfig::servers)).defaulted();
  }
};

struct McpRoot {
  std::optional<record::Map<McpServer>> servers;  // absent marks the old per-application layout
  McpConfig claude;
  McpConfig claude_desktop;
  McpConfig codex;

  friend bool operator==(const McpRoot&, const McpRoot&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = McpRoot;
    return define("McpRoot", field("servers", &S::servers), field("claude", &S::claude).omit_empty(),
                  field("claude-desktop", &S::claude_desktop).omit_empty(),
                  field("codex", &S::codex).omit_empty())
        .defaulted();
  }
};

struct Prompt {
  std::string id;
  std::string name;
  std::string content;
  std::optional<std::string> description;
  bool enabled = false;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;

  friend bool operator==(const Prompt&, const Prompt&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = Prompt;
    return define("Prompt", field("id", &S::id), field("name", &S::name), field("content", &S::content),
                  field("description", &S::description), field("enabled", &S::enabled).defaulted(),
                  field("createdAt", &S::created_at), field("updatedAt", &S::updated_at));
  }
};

struct PromptConfig {
  record::Map<Prompt> prompts;

  bool empty() const { return prompts.empty(); }
  friend bool operator==(const PromptConfig&, const PromptConfig&) = default;

  static constexpr auto schema() {
    using namespace record;
    return define("PromptConfig", field("prompts", &PromptConfig::prompts)).defaulted();
  }
};

struct PromptRoot {
  PromptConfig claude;
  PromptConfig claude_desktop;
  PromptConfig codex;

  friend bool operator==(const PromptRoot&, const PromptRoot&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = PromptRoot;
    return define("PromptRoot", field("claude", &S::claude), field("claude-desktop", &S::claude_desktop),
                  field("codex", &S::codex))
        .defaulted();
  }
};

struct CommonConfigSnippets {
  std::optional<std::string> claude;
  std::optional<std::string> codex;

  friend bool operator==(const CommonConfigSnippets&, const CommonConfigSnippets&) = default;

  static constexpr auto schema() {
    using namespace record;
    return define("CommonConfigSnippets", field("claude", &CommonConfigSnippets::claude),
                  field("codex", &CommonConfigSnippets::codex))
        .defaulted();
  }
};

/// The MCP root used when `mcp` is missing: the unified list present and empty.
McpRoot default_mcp_root();

/// The whole legacy file. Every top-level key other than the five named ones is an
/// application kind holding a `ProviderManager`.
struct MultiAppConfig {
  std::uint32_t version = 2;
  record::Map<ProviderManager> apps;
  McpRoot mcp = default_mcp_root();
  PromptRoot prompts;
  CommonConfigSnippets common_config_snippets;
  std::optional<std::string> claude_common_config_snippet;

  friend bool operator==(const MultiAppConfig&, const MultiAppConfig&) = default;
};

/// Version 2, the kinds "claude", "claude-desktop" and "codex" without providers,
/// the unified MCP list present and empty, no prompts, no snippets.
MultiAppConfig default_multi_app_config();

}  // namespace larkspan::app_config

namespace larkspan::record {

/// MultiAppConfig collects its remaining keys as application kinds; it is read only
/// from an object.
template <>
struct Codec<app_config::MultiAppConfig> {
  static bool read(const Node& in, app_config::MultiAppConfig& out, Reader& r);
  static boost::json::value write(const app_config::MultiAppConfig& v);
};

}  // namespace larkspan::record
