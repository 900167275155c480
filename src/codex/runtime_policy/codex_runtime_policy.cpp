/*
 * Checks single policy values and reads the limits that managed requirement files put on some of
 * them. A key's row gives validate_policy_value the kind and limits to test, and the result is the
 * normalised value to keep. check_managed_value is a separate test against the lists gathered by
 * load_managed_requirements_from, so a value can pass one and fail the other. The tables are
 * constant and nothing is cached here: settings and requirement files are asked for again on each
 * call that needs them.
 */
#include "codex/runtime_policy/codex_runtime_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "base/support/text_utf8_sequence.hpp"
#include "base/toml_edit/toml_edit.hpp"
#include "codex/collect/codex_collect.hpp"
#include "codex/config/codex_config.hpp"
#include "settings/accessors.hpp"

namespace larkspan::codex_runtime_policy {

namespace {

// In these lists the spelling must match exactly, and the order is the one in which a refusal
// shows the choices.
constexpr std::string_view kEffort[] = {"minimal", "low", "medium", "high", "xhigh", "max", "ultra"};
constexpr std::string_view kSummary[] = {"auto", "concise", "detailed", "none"};
constexpr std::string_view kVerbosity[] = {"low", "medium", "high"};
constexpr std::string_view kPersonality[] = {"friendly", "pragmatic"};
constexpr std::string_view kApproval[] = {"untrusted", "on-request", "on-failure", "never"};
constexpr std::string_view kSandbox[] = {"read-only", "workspace-write", "danger-full-access"};
constexpr std::string_view kWebSearch[] = {"disabled", "cached", "indexed", "live"};
constexpr std::string_view kOpener[] = {"vscode", "vscode-insiders", "windsurf", "cursor", "none"};

// Rows only view the static lists above, so a copied row stays valid. The two numbers are an
// inclusive range that validate_policy_value reads for Integer rows alone; the other rows leave
// both at 0.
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
// Pairs the name of a list in requirements.toml with the policy key it restricts. Loaded lists are
// stored under the policy key, which is what check_managed_value looks up.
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

// The order of the remaining values is kept: "never", "on-request" met with "on-request",
// "untrusted" leaves "on-request". An empty result is possible and means that nothing is allowed.
void intersect_allowed(std::vector<std::string>& into, const std::vector<std::string>& next) {
  std::erase_if(into,
                [&](const std::string& v) { return std::find(next.begin(), next.end(), v) == next.end(); });
}

std::vector<std::string> managed_requirements_paths() {
  const char* program_data = std::getenv("ProgramData");
  // An empty variable counts as unset; otherwise the path would become relative and depend on the
  // working directory.
  if (!program_data || !*program_data) return {};
  return {(std::filesystem::path(program_data) / "OpenAI" / "Codex" / "requirements.toml").string()};
}

ManagedRequirements load_managed_requirements() {
  return load_managed_requirements_from(managed_requirements_paths());
}

std::string default_relay_channel() { return "relay"; }

// Several files can only narrow each other: the first list found for a key is taken as it is, and
// later ones are intersected with it.
ManagedRequirements load_managed_requirements_from(const std::vector<std::string>& paths) {
  ManagedRequirements out;
  for (const std::string& path : paths) {
    auto text = codex_config::read_file_bytes(path, 1048576);
    // A file that cannot be read adds no limits and is not listed among the sources.
    if (!text) continue;
    if (auto doc = toml_edit::Document::parse(*text)) {
      for (const RequirementRow& row : kRequirementRows) {
        // Anything but an array leaves the key unrestricted by this file. The test also comes
        // before the dereference of the fetched array below.
        if (doc->kind({std::string(row.requirement)}) != toml_edit::ItemKind::Array) continue;
        std::vector<std::string> allowed;
        auto array = doc->get({std::string(row.requirement)});
        for (const auto& el : array->elements())
          if (auto s = el.as_string()) allowed.push_back(*s);
        // Presence in the map is what restricts a key, so an empty list is stored too. It then
        // forbids every string, and a later file cannot widen it again.
        auto it = out.allowed.find(std::string(row.key));
        if (it == out.allowed.end())
          out.allowed.emplace(std::string(row.key), std::move(allowed));
        else
          intersect_allowed(it->second, allowed);
      }
    }
    out.files.push_back(path);
  }
  return out;
}

std::optional<std::string> check_managed_value(const ManagedRequirements& requirements, std::string_view key,
                                               const boost::json::value& value) {
  // The lists hold strings, so null (a removal), numbers and booleans are not restricted.
  if (!value.is_string()) return std::nullopt;
  auto it = requirements.allowed.find(std::string(key));
  // A key without an entry is free, unlike a key whose entry is an empty list.
  if (it == requirements.allowed.end()) return std::nullopt;
  std::string_view v = value.get_string();
  for (const auto& a : it->second)
    if (a == v) return std::nullopt;
  std::string allowed =
      it->second.empty() ? std::string("（无）") : fmt::format("{}", fmt::join(it->second, " / "));
  return fmt::format("`{}` = `{}` 被企业策略（requirements.toml）禁止，允许：{}", key, v, allowed);
}

bool is_key_managed(const RuntimePolicySettings& policy, std::string_view key) {
  if (!policy.enabled) return false;
  auto it = policy.values.find(std::string(key));
  // A null value asks for the key's removal, so it does not count as managed.
  return it != policy.values.end() && !it->second.is_null();
}

RuntimePolicySettings stored_runtime_policy() {
  auto stored = settings::get_codex_runtime_policy();
  return RuntimePolicySettings{stored.enabled, stored.values};
}

// Fetches the stored policy on each call; to judge several keys against one state, fetch it once
// and use the other overload.
bool is_key_managed(std::string_view key) { return is_key_managed(stored_runtime_policy(), key); }

namespace {

/// True when the character starting the text (one UTF-8 sequence) is Unicode white space.
bool has_white_space(std::string_view s) {
  // Steps over whole UTF-8 sequences, so that a multi-byte blank is tested as one character. A
  // sequence cut off at the end is limited to the bytes left.
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len =
        std::min(text::utf8_sequence_length(static_cast<unsigned char>(s[i])), s.size() - i);
    // Trimming a single character leaves nothing exactly when that character is white space.
    if (text::trim(s.substr(i, len)).empty()) return true;
    i += len;
  }
  return false;
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_alnum(char c) { return ascii_alpha(c) || (c >= '0' && c <= '9'); }

/// Parts joined by "-": the first 2 or 3 ASCII letters, each further one 2 to 8 letters or digits.
bool is_language_tag(std::string_view s) {
  bool first = true;
  for (;;) {
    // "zh-CN" is tested as "zh", then "CN". Without a further dash, the part is all the remaining
    // text.
    const auto dash = s.find('-');
    const std::string_view part = s.substr(0, dash);
    if (first) {
      if (part.size() < 2 || part.size() > 3 || !std::all_of(part.begin(), part.end(), ascii_alpha))
        return false;
    } else if (part.size() < 2 || part.size() > 8 || !std::all_of(part.begin(), part.end(), ascii_alnum)) {
      return false;
    }
    first = false;
    if (dash == std::string_view::npos) return true;
    // After a trailing dash, as in "zh-", the next part is empty and fails the length test.
    s.remove_prefix(dash + 1);
  }
}

/// A whole number of a JSON number: integers as they are (beyond 64 bits: the nearest
/// signed 64-bit value), fraction-free floats the same way; none for a fraction.
std::optional<std::int64_t> whole_number(const boost::json::value& value) {
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64())
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value.get_uint64(), INT64_MAX));
  if (!value.is_double()) return std::nullopt;
  const double d = value.get_double();
  // Refuses 1000.5 and also NaN, which is unequal to itself; 1000.0 goes on and becomes 1000.
  if (std::trunc(d) != d) return std::nullopt;
  // As a double this constant is 2^63, one above INT64_MAX. Both bounds, which also catch the
  // infinities, must come before the cast, since converting an out-of-range double is undefined.
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(d);
}

}  // namespace

AppResult<boost::json::value> validate_policy_value(const KeyDef& def, const boost::json::value& value) {
  // Null stands for removal and is accepted for every kind before any type test.
  if (value.is_null()) return value;
  const auto refuse = [](std::string message) { return fail(AppError::msg(std::move(message))); };
  switch (def.kind) {
    case KeyKind::Boolean:
      if (!value.is_bool()) return refuse(fmt::format("{} 只接受 true 或 false。", def.key));
      return value;
    case KeyKind::Integer: {
      const auto n = whole_number(value);
      if (!n) return refuse(fmt::format("`{}` 必须是整数", def.key));
      // Both ends are allowed: with a minimum of 1000, 1000 passes and 999 is refused. Numbers
      // beyond 64 bits arrive here clamped, so they meet the same test.
      if (*n < def.min || *n > def.max)
        return refuse(fmt::format("`{}` 必须在 {} 到 {} 之间", def.key, def.min, def.max));
      // Returns the converted number, not the input, so 1000.0 is kept as the integer 1000.
      return boost::json::value(*n);
    }
    case KeyKind::Enumeration:
    case KeyKind::String:
    case KeyKind::LanguageTag: {
      if (!value.is_string()) return refuse(fmt::format("{} 须填写文字。", def.key));
      // All later tests and the returned value use the trimmed text, so " high " is accepted as
      // "high", while "High" fails the exact comparison.
      const std::string trimmed(text::trim(value.get_string()));
      // A NUL or another control character would reach config.toml as part of the value.
      if (text::has_control_character(trimmed)) return refuse(fmt::format("{} 不能包含控制字符。", def.key));
      if (def.kind == KeyKind::Enumeration) {
        if (std::find(def.allowed.begin(), def.allowed.end(), trimmed) == def.allowed.end())
          return refuse(
              fmt::format("{} 不接受 {}。\n可选值：{}", def.key, trimmed, fmt::join(def.allowed, " / ")));
      } else if (def.kind == KeyKind::String) {
        // Blanks at the ends are already gone, so this looks for inner ones, as in "a b".
        if (trimmed.empty() || trimmed.size() > 128 || has_white_space(trimmed))
          return refuse(fmt::format("{} 不能为空或包含空白。\n最多 128 个字符。", def.key));
      } else if (!is_language_tag(trimmed)) {
        return refuse(
            fmt::format("{} 的语言格式不正确。\n请参考 zh-CN 或 en-US。\n当前值：{}", def.key, trimmed));
      }
      return boost::json::value(trimmed);
    }
  }
  // Reached only if the kind is none of the enumerators, since every case above returns.
  return refuse(fmt::format("{} 须填写文字。", def.key));
}

std::vector<std::string> stale_policy_keys(const RuntimePolicySettings& policy,
                                           const std::vector<std::string>& excluded,
                                           const std::map<std::string, boost::json::value>& current) {
  std::vector<std::string> out;
  if (policy.enabled) return out;
  for (const auto& [key, value] : policy.values) {
    if (std::find(excluded.begin(), excluded.end(), key) != excluded.end()) continue;
    // A null value matters only if the key is present in the current values, because removing an
    // absent key changes nothing.
    if (!value.is_null() || current.contains(key)) out.push_back(key);
  }
  return out;
}

std::string join_labels(const std::vector<std::string>& labels) {
  std::string out;
  for (const auto& label : codex_collect::backquote_labels(labels)) {
    // The separator goes before each label but the first; an empty list gives an empty string.
    if (!out.empty()) out += "、";
    out += label;
  }
  return out;
}

}  // namespace larkspan::codex_runtime_policy
