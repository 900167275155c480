#include "codex/runtime_policy/codex_runtime_policy.hpp"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "codex/config/codex_config.hpp"
#include "settings/accessors.hpp"
#include "base/support/json_text.hpp"
#include "base/toml_edit/toml_edit.hpp"

namespace larkspan::codex_runtime_policy {

namespace {

constexpr std::string_view kEffort[] = {"minimal", "low", "medium", "high", "xhigh", "max", "ultra"};
constexpr std::string_view kSummary[] = {"auto", "concise", "detailed", "none"};
constexpr std::string_view kVerbosity[] = {"low", "medium", "high"};
constexpr std::string_view kPersonality[] = {"friendly", "pragmatic"};
constexpr std::string_view kApproval[] = {"untrusted", "on-request", "on-failure", "never"};
constexpr std::string_view kSandbox[] = {"read-only", "workspace-write", "danger-full-access"};
constexpr std::string_view kWebSearch[] = {"disabled", "cached", "indexed", "live"};
constexpr std::string_view kOpener[] = {"vscode", "vscode-insiders", "windsurf", "cursor", "none"};

constexpr KeyDef kPolicyKeys[] = {
    {"model", KeyKind::String, {}},
    {"model_reasoning_effort", KeyKind::Enumeration, kEffort},
    {"model_reasoning_summary", KeyKind::Enumeration, kSummary},
    {"model_verbosity", KeyKind::Enumeration, kVerbosity},
    {"personality", KeyKind::Enumeration, kPersonality},
    {"review_model", KeyKind::String, {}},
    {"memories.extract_model", KeyKind::String, {}},
    {"memories.consolidation_model", KeyKind::String, {}},
    {"model_context_window", KeyKind::Integer, {}, 1000, 100000000},
    {"model_auto_compact_token_limit", KeyKind::Integer, {}, 1000, 100000000},
    {"approval_policy", KeyKind::Enumeration, kApproval},
    {"sandbox_mode", KeyKind::Enumeration, kSandbox},
    {"web_search", KeyKind::Enumeration, kWebSearch},
    {"hide_agent_reasoning", KeyKind::Boolean, {}},
    {"show_raw_agent_reasoning", KeyKind::Boolean, {}},
    {"file_opener", KeyKind::Enumeration, kOpener},
    {"project_doc_max_bytes", KeyKind::Integer, {}, 0, 100000000},
    {"check_for_update_on_startup", KeyKind::Boolean, {}},
};

struct RequirementRow {
  std::string_view requirement;
  std::string_view key;
};
constexpr RequirementRow kRequirementRows[] = {{"allowed_approval_policies", "approval_policy"},
                                               {"allowed_sandbox_modes", "sandbox_mode"},
                                               {"allowed_web_search_modes", "web_search"}};

}  // namespace

std::span<const KeyDef> policy_keys() { return kPolicyKeys; }

std::optional<KeyDef> lookup_policy_key(std::string_view key) {
  for (const KeyDef& d : kPolicyKeys)
    if (d.key == key) return d;
  return std::nullopt;
}

void intersect_allowed(std::vector<std::string>& into, const std::vector<std::string>& next) {
  std::erase_if(into, [&](const std::string& v) { return std::find(next.begin(), next.end(), v) == next.end(); });
}

ManagedRequirements load_managed_requirements() {
  const char* program_data = std::getenv("ProgramData");
  if (!program_data || !*program_data) return {};
  auto path = std::filesystem::path(program_data) / "OpenAI" / "Codex" / "requirements.toml";
  return load_managed_requirements_from({path.string()});
}

ManagedRequirements load_managed_requirements_from(const std::vector<std::string>& paths) {
  ManagedRequirements out;
  for (const std::string& path : paths) {
    auto text = codex_config::read_file_bytes(path, 1048576);
    if (!text) continue;
    if (auto doc = toml_edit::Document::parse(*text)) {
      for (const RequirementRow& row : kRequirementRows) {
        if (doc->kind({std::string(row.requirement)}) != toml_edit::ItemKind::Array) continue;
        std::vector<std::string> allowed;
        auto array = doc->get({std::string(row.requirement)});
        for (const auto& el : array->elements())
          if (auto s = el.as_string()) allowed.push_back(*s);
        auto it = out.allowed.find(std::string(row.key));
        if (it == out.allowed.end()) out.allowed.emplace(std::string(row.key), std::move(allowed));
        else intersect_allowed(it->second, allowed);
      }
    }
    out.files.push_back(path);
  }
  return out;
}

std::optional<std::string> check_managed_value(const ManagedRequirements& requirements, std::string_view key,
                                               const boost::json::value& value) {
  if (!value.is_string()) return std::nullopt;
  auto it = requirements.allowed.find(std::string(key));
  if (it == requirements.allowed.end()) return std::nullopt;
  std::string_view v = value.get_string();
  for (const auto& a : it->second)
    if (a == v) return std::nullopt;
  std::string allowed = it->second.empty() ? std::string("（无）") : fmt::format("{}", fmt::join(it->second, " / "));
  return fmt::format("`{}` = `{}` 被企业策略（requirements.toml）禁止，允许：{}", key, v, allowed);
}

bool is_key_managed(const RuntimePolicySettings& policy, std::string_view key) {
  if (!policy.enabled) return false;
  auto it = policy.values.find(std::string(key));
  return it != policy.values.end() && !it->second.is_null();
}

RuntimePolicySettings stored_runtime_policy() {
  auto stored = settings::get_codex_runtime_policy();
  return RuntimePolicySettings{stored.enabled, stored.values};
}

bool is_key_managed(std::string_view key) { return is_key_managed(stored_runtime_policy(), key); }

AppResult<boost::json::value> validate_policy_value(const KeyDef& def, const boost::json::value& value) {
  auto refuse = [&] {
    return fail(AppError::msg(fmt::format("`{}` 的值 {} 不合法", def.key, json_text::compact(value))));
  };
  switch (def.kind) {
    case KeyKind::String:
    case KeyKind::LanguageTag: {
      if (!value.is_string()) return refuse();
      std::string_view s = value.get_string();
      if (s.find_first_not_of(" \t\r\n") == std::string_view::npos || s.size() > 128) return refuse();
      return value;
    }
    case KeyKind::Enumeration: {
      if (!value.is_string()) return refuse();
      for (std::string_view a : def.allowed)
        if (a == value.get_string()) return value;
      return refuse();
    }
    case KeyKind::Integer: {
      std::int64_t n;
      if (value.is_int64()) n = value.get_int64();
      else if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) n = static_cast<std::int64_t>(value.get_uint64());
      else return refuse();
      if (n < def.min || n > def.max) return refuse();
      return boost::json::value(n);
    }
    case KeyKind::Boolean:
      if (!value.is_bool()) return refuse();
      return value;
  }
  return refuse();
}

std::vector<std::string> stale_policy_keys(const RuntimePolicySettings& policy, const std::vector<std::string>& excluded,
                                           const std::map<std::string, boost::json::value>& current) {
  std::vector<std::string> out;
  if (policy.enabled) return out;
  for (const auto& [key, value] : policy.values) {
    if (std::find(excluded.begin(), excluded.end(), key) != excluded.end()) continue;
    if (!value.is_null() || current.contains(key)) out.push_back(key);
  }
  return out;
}

std::string join_labels(const std::vector<std::string>& labels) {
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i) out += "、";
    out += "`" + labels[i] + "`";
  }
  return out;
}

}  // namespace larkspan::codex_runtime_policy
