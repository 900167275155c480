/*
 * Finds a model's prices by trying a list of names for it. The given name is first reduced to a
 * plain lower-case form; rewriting rules are then applied to it and to each name they produce,
 * giving an ordered list without repeats. Exact matches are tried for the whole list before any
 * prefix match, and the first row found or the first database error ends the search.
 */
#include "proxy/usage/usage_stats/usage_stats.hpp"

#include <algorithm>
#include <array>

#include "base/support/text.hpp"

namespace larkspan::services::usage_stats {

namespace {

// Compared with the start of what follows "claude-": "nova-" needs its dash, while "gpt" needs
// none.
constexpr std::array<std::string_view, 36> kNonClaudeFamilies = {
    "abab",     "ark-code", "arctic", "astron",  "codex",   "command-r", "deepseek", "doubao",  "ernie",
    "gemini",   "gemma",    "glm",    "gpt",     "grok",    "hermes",    "hy3",      "hunyuan", "jamba",
    "kimi",     "lfm",      "llama",  "longcat", "mercury", "mimo",      "minimax",  "mistral", "mixtral",
    "moonshot", "nemotron", "nova-",  "openai",  "qianfan", "qwen",      "seed-",    "solar",   "stepfun"};

// False for empty text, so a name ending in a bare "-" or "-v" is not taken to carry a date or
// version.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int two_digits(std::string_view s) { return (s[0] - '0') * 10 + (s[1] - '0'); }

bool ends_with_iso_date(std::string_view c) {
  if (c.size() <= 11) return false;
  auto t = c.substr(c.size() - 11);
  return t[0] == '-' && all_digits(t.substr(1, 4)) && t[5] == '-' && all_digits(t.substr(6, 2)) &&
         t[8] == '-' && all_digits(t.substr(9, 2));
}

// Each rule looks at c alone and adds at most one name; combinations arise because
// pricing_candidates feeds the results back in. The order of the rules matters: that caller takes
// the name pushed last first.
std::vector<std::string> derived(const std::string& c) {
  std::vector<std::string> out;
  // Claude tail or vendor prefix.
  auto claude = c.rfind("claude-");
  if (claude != std::string::npos && claude != 0) {
    out.push_back(c.substr(claude));
  } else {
    for (std::string_view p :
         {"openai.", "anthropic.", "google.", "moonshot.", "moonshotai.", "bedrock.", "global."}) {
      if (c.starts_with(p)) {
        out.push_back(c.substr(p.size()));
        break;
      }
    }
  }
  // "claude-" in front of another family.
  if (c.starts_with("claude-")) {
    std::string rest = c.substr(7);
    for (auto family : kNonClaudeFamilies)
      if (rest.starts_with(family)) {
        out.push_back(rest);
        break;
      }
  }
  // "-v<digits>".
  if (auto v = c.rfind("-v");
      v != std::string::npos && v != 0 && all_digits(std::string_view(c).substr(v + 2)))
    out.push_back(c.substr(0, v));
  // Date suffixes.
  if (ends_with_iso_date(c)) {
    out.push_back(c.substr(0, c.size() - 11));
  } else if (auto dash = c.rfind('-'); dash != std::string::npos && dash != 0) {
    std::string_view tail = std::string_view(c).substr(dash + 1);
    if (all_digits(tail)) {
      // Eight digits pass unchecked; six are read as year, month, day: "250614" gives month 6, day
      // 14 and is cut off, "123456" gives month 34 and stays.
      bool date = tail.size() == 8;
      if (tail.size() == 6) {
        int month = two_digits(tail.substr(2, 2));
        int day = two_digits(tail.substr(4, 2));
        date = month >= 1 && month <= 12 && day >= 1 && day <= 31;
      }
      if (date) out.push_back(c.substr(0, dash));
    }
  }
  // Reasoning-effort suffixes.
  for (std::string_view s : {"-minimal", "-low", "-medium", "-high", "-xhigh"}) {
    if (c.ends_with(s)) {
      if (c.size() > s.size()) out.push_back(c.substr(0, c.size() - s.size()));
      break;
    }
  }
  // Claude names with dots.
  if (c.starts_with("claude-") && c.find('.') != std::string::npos) {
    std::string d = c;
    std::replace(d.begin(), d.end(), '.', '-');
    out.push_back(d);
  }
  return out;
}

// Asks for enough dashes that the name is already specific: "claude-sonnet-4-5" has 3 and passes,
// "gpt-5" has 1 and does not. Otherwise a short name could take the price of a longer-named
// sibling.
bool takes_prefix_pass(std::string_view c) {
  auto dashes = std::count(c.begin(), c.end(), '-');
  if (c.starts_with("claude-")) return dashes >= 3;
  for (std::string_view p : {"o1", "o3", "o4", "o5"})
    if (c.starts_with(p)) return dashes >= 1;
  for (std::string_view p : {"gpt-", "gemini-", "deepseek-", "qwen-", "glm-", "kimi-", "minimax-"})
    if (c.starts_with(p)) return dashes >= 2;
  return false;
}

AppResult<std::optional<PricingRow>> query(database::Connection& conn, std::string_view sql,
                                           const std::string& bound, std::string_view failure) {
  auto fail_with = [&](const AppError& e) {
    return fail(AppError::database(std::string(failure) + "\n" + e.display()));
  };
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail_with(stmt.error());
  if (auto b = stmt->bind(1, bound); !b) return fail_with(b.error());
  auto row = stmt->step();
  if (!row) return fail_with(row.error());
  if (!*row) return std::optional<PricingRow>{};
  PricingRow out;
  // Must keep the column order of both SELECT texts in lookup_model_pricing.
  std::string* slots[] = {&out.input, &out.output, &out.cache_read, &out.cache_creation};
  for (int i = 0; i < 4; ++i) {
    auto text = stmt->column_text(i);
    if (!text) return fail_with(text.error());
    *slots[i] = std::move(*text);
  }
  return std::optional<PricingRow>{std::move(out)};
}

}  // namespace

bool is_unknown_model(std::string_view model) {
  std::string m = text::ascii_lower(text::trim(model));
  return m.empty() || m == "null" || m == "none" || m == "unknown";
}

std::string normalize_model_name(std::string_view model) {
  std::string_view s = model;
  // The path is cut before the colon is looked for, so a colon inside the path does not matter:
  // "a:b/GLM-4@x:free" becomes "glm-4-x".
  if (auto slash = s.rfind('/'); slash != std::string_view::npos) s = s.substr(slash + 1);
  if (auto colon = s.find(':'); colon != std::string_view::npos) s = s.substr(0, colon);
  std::string name(text::trim(s));
  std::replace(name.begin(), name.end(), '@', '-');
  // Lower-casing before the marker loop lets "[1M]" match too; the final trim drops a space left
  // in front of a marker.
  name = text::ascii_lower(name);
  while (name.ends_with("[1m]")) name.resize(name.size() - 4);
  return std::string(text::trim(name));
}

std::vector<std::string> pricing_candidates(std::string_view model) {
  std::vector<std::string> list;
  std::string normalized = normalize_model_name(model);
  if (is_unknown_model(normalized)) return list;
  std::vector<std::string> stack{normalized};
  while (!stack.empty()) {
    std::string c = std::move(stack.back());
    stack.pop_back();
    // Skipping listed names avoids repeats. "claude-sonnet-4.5-high" is followed by
    // "claude-sonnet-4-5-high", "claude-sonnet-4-5" and "claude-sonnet-4.5"; the last yields
    // "claude-sonnet-4-5" again, which is dropped here.
    if (c.empty() || std::find(list.begin(), list.end(), c) != list.end()) continue;
    list.push_back(c);
    for (auto& d : derived(c)) stack.push_back(std::move(d));
  }
  return list;
}

AppResult<std::optional<PricingRow>> lookup_model_pricing(database::Connection& conn,
                                                          std::string_view model) {
  auto candidates = pricing_candidates(model);
  static constexpr std::string_view kExact =
      "SELECT input_cost_per_million, output_cost_per_million, cache_read_cost_per_million, "
      "cache_creation_cost_per_million FROM model_pricing WHERE model_id = ?1 COLLATE NOCASE "
      "ORDER BY model_id = ?1 DESC LIMIT 1";
  // The shortest matching id wins, being the one that adds least to the candidate.
  static constexpr std::string_view kPrefix =
      "SELECT input_cost_per_million, output_cost_per_million, cache_read_cost_per_million, "
      "cache_creation_cost_per_million FROM model_pricing WHERE model_id LIKE ?1 "
      "ORDER BY LENGTH(model_id) ASC LIMIT 1";
  for (const auto& c : candidates) {
    auto row = query(conn, kExact, c, "查询模型定价失败。");
    if (!row || *row) return row;
  }
  for (const auto& c : candidates) {
    if (!takes_prefix_pass(c)) continue;
    // The dash before the wildcard keeps "gpt-5-mini" from matching an id such as "gpt-5-minimal".
    auto row = query(conn, kPrefix, c + "-%", "查询模型前缀定价失败。");
    if (!row || *row) return row;
  }
  return std::optional<PricingRow>{};
}

}  // namespace larkspan::services::usage_stats
