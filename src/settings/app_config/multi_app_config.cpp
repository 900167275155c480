#include "settings/app_config/multi_app_config.hpp"

#include <array>

namespace larkspan::app_config {

McpRoot default_mcp_root() {
  McpRoot root;
  root.servers.emplace();
  return root;
}

MultiAppConfig default_multi_app_config() {
  MultiAppConfig config;
  for (const char* kind : {"claude", "claude-desktop", "codex"})
    config.apps.insert_or_assign(kind, ProviderManager{});
  return config;
}

}  // namespace larkspan::app_config

namespace larkspan::record {

using app_config::MultiAppConfig;

namespace {
constexpr std::array<std::string_view, 5> kNamedKeys = {"version", "mcp", "prompts", "common_config_snippets",
                                                        "claude_common_config_snippet"};

template <typename T>
bool read_member(const Node& value, T& out, Reader& r) {
  return Codec<T>::read(value, out, r);
}
}  // namespace

bool Codec<MultiAppConfig>::read(const Node& in, MultiAppConfig& out, Reader& r) {
  if (in.kind != Node::Kind::Object) return r.invalid_type(in, "struct MultiAppConfig");
  std::array<bool, kNamedKeys.size()> seen{};
  std::vector<std::size_t> kinds;  // members set aside as application kinds
  out = MultiAppConfig{};
  for (std::size_t m = 0; m < in.members.size(); ++m) {
    const Member& member = in.members[m];
    const auto named = std::find(kNamedKeys.begin(), kNamedKeys.end(), member.key);
    if (named == kNamedKeys.end()) {
      kinds.push_back(m);
      continue;
    }
    const std::size_t index = static_cast<std::size_t>(named - kNamedKeys.begin());
    Reader::Step step(r, true, m);
    if (seen[index]) return detail::duplicate_field(r, member.key);
    seen[index] = true;
    bool ok = true;
    switch (index) {
      case 0:
        ok = read_member(member.value, out.version, r);
        break;
      case 1: {
        app_config::McpRoot mcp;  // a present `mcp` starts from nothing: no unified list unless given
        ok = read_member(member.value, mcp, r);
        out.mcp = std::move(mcp);
        break;
      }
      case 2:
        ok = read_member(member.value, out.prompts, r);
        break;
      case 3:
        ok = read_member(member.value, out.common_config_snippets, r);
        break;
      default:
        ok = read_member(member.value, out.claude_common_config_snippet, r);
        break;
    }
    if (!ok) return false;
  }
  out.apps.clear();
  for (std::size_t m : kinds) {
    Reader::Step step(r, true, m);
    app_config::ProviderManager manager;
    if (!Codec<app_config::ProviderManager>::read(in.members[m].value, manager, r)) return false;
    out.apps.insert_or_assign(in.members[m].key, std::move(manager));
  }
  return true;
}

boost::json::value Codec<MultiAppConfig>::write(const MultiAppConfig& v) {
  boost::json::object o;
  o["version"] = v.version;
  for (const auto& [kind, manager] : v.apps) o[kind] = Codec<app_config::ProviderManager>::write(manager);
  o["mcp"] = Codec<app_config::McpRoot>::write(v.mcp);
  o["prompts"] = Codec<app_config::PromptRoot>::write(v.prompts);
  o["common_config_snippets"] = Codec<app_config::CommonConfigSnippets>::write(v.common_config_snippets);
  if (v.claude_common_config_snippet) o["claude_common_config_snippet"] = *v.claude_common_config_snippet;
  return o;
}

}  // namespace larkspan::record
