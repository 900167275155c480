#include "app/context/command_authority.hpp"

#include <fmt/format.h>

#include "app/context/embedded.hpp"

namespace larkspan::context {
namespace {

/// Matches `text` against the glob `pattern` (already checked to parse).
bool glob_matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
      continue;
    }
    if (p < pattern.size()) {
      bool one = false;
      std::size_t next = p + 1;
      if (pattern[p] == '?') {
        one = true;
      } else if (pattern[p] == '[') {
        std::size_t q = p + 1;
        const bool negate = q < pattern.size() && (pattern[q] == '!' || pattern[q] == '^');
        if (negate) ++q;
        bool in_class = false;
        bool first = true;
        while (q < pattern.size() && (first || pattern[q] != ']')) {
          if (q + 2 < pattern.size() && pattern[q + 1] == '-' && pattern[q + 2] != ']') {
            in_class = in_class || (text[t] >= pattern[q] && text[t] <= pattern[q + 2]);
            q += 3;
          } else {
            in_class = in_class || text[t] == pattern[q];
            ++q;
          }
          first = false;
        }
        next = q + 1;
        one = in_class != negate;
      } else if (pattern[p] == '\\' && p + 1 < pattern.size()) {
        one = pattern[p + 1] == text[t];
        next = p + 2;
      } else {
        one = pattern[p] == text[t];
      }
      if (one) {
        p = next;
        ++t;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    p = star + 1;
    t = ++resume;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

AppResult<std::vector<LabelPattern>> parse_patterns(std::span<const std::string_view> texts) {
  std::vector<LabelPattern> out;
  for (const auto text : texts) {
    auto parsed = LabelPattern::parse(text);
    if (!parsed) return std::unexpected(parsed.error());
    out.push_back(std::move(*parsed));
  }
  return out;
}

bool grant_matches(const CommandGrant& grant, const Caller& caller) {
  if (grant.local != caller.origin.local) return false;
  if (!grant.local && !glob_matches(grant.remote_url_pattern, caller.origin.url)) return false;
  for (const auto& pattern : grant.webviews) {
    if (pattern.matches(caller.webview)) return true;
  }
  for (const auto& pattern : grant.windows) {
    if (pattern.matches(caller.window)) return true;
  }
  return false;
}

}  // namespace

AppResult<LabelPattern> LabelPattern::parse(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] != '[') continue;
    std::size_t q = i + 1;
    if (q < text.size() && (text[q] == '!' || text[q] == '^')) ++q;
    if (q < text.size()) ++q;  // a "]" right after "[" is a member
    while (q < text.size() && text[q] != ']') ++q;
    if (q >= text.size())
      return fail(AppError::msg(fmt::format("invalid label pattern `{}`: unclosed `[`", text)));
    i = q;
  }
  return LabelPattern(std::string(text));
}

bool LabelPattern::matches(std::string_view label) const { return glob_matches(text_, label); }

AppResult<CommandAccessTables> build_access_tables() {
  CommandAccessTables tables;
  for (const auto& access : embedded::allowed()) {
    std::vector<CommandGrant> grants;
    for (const auto& grant : access.grants) {
      auto windows = parse_patterns(grant.windows);
      if (!windows) return std::unexpected(windows.error());
      auto webviews = parse_patterns(grant.webviews);
      if (!webviews) return std::unexpected(webviews.error());
      grants.push_back(CommandGrant{grant.local, std::string(grant.remote_url), std::move(*windows),
                                    std::move(*webviews), std::nullopt});
    }
    tables.allowed.emplace(std::string(access.key), std::move(grants));
  }
  return tables;
}

std::optional<ModuleCommand> split_module_command(std::string_view name) {
  if (!name.starts_with("plugin:")) return std::nullopt;
  const std::string_view rest = name.substr(7);
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos) return ModuleCommand{std::string(rest), ""};
  const std::string_view after = rest.substr(bar + 1);
  return ModuleCommand{std::string(rest.substr(0, bar)), std::string(after.substr(0, after.find('|')))};
}

CommandAuthority::CommandAuthority(ManifestTable manifests, CommandAccessTables tables)
    : manifests_(std::move(manifests)), tables_(std::move(tables)) {}

std::optional<std::vector<CommandGrant>> CommandAuthority::resolve_access(std::string_view name,
                                                                          const Caller& caller) const {
  const auto found = tables_.allowed.find(std::string(name));
  if (found == tables_.allowed.end()) return std::nullopt;
  std::vector<CommandGrant> kept;
  for (const auto& grant : found->second) {
    if (grant_matches(grant, caller)) kept.push_back(grant);
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

AppResult<void> CommandAuthority::test_invocation(std::string_view name, const Caller& caller) const {
  std::lock_guard lock(mutex_);
  const bool module_command = name.starts_with("plugin:");
  if (caller.origin.local && !tables_.has_app_manifest && !module_command) return {};
  if (name == kChannelFetchCommand) return {};
  if (!resolve_access(name, caller))
    return fail(AppError::msg(fmt::format("Command {} not allowed by ACL", name)));
  return {};
}

}  // namespace larkspan::context
