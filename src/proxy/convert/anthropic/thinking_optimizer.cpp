/*
 * Classifies a model by searching its normalized name for markers, then rewrites the body's
 * thinking settings in one of three ways: untouched for "haiku" names, adaptive thinking at
 * maximum effort for marked models, a token budget for the rest. The last two also add a beta flag
 * through add_beta. Bodies that are not objects or have no string `model` stay as they are.
 */
#include "proxy/convert/anthropic/thinking_optimizer.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <boost/json.hpp>

#include "base/support/text.hpp"

namespace larkspan::proxy::thinking_optimizer {

namespace json = boost::json;

namespace {

// Markers are compared with normalized names, so they must be lower case with hyphens; one written
// with a dot or an underscore could never match.
constexpr std::array<std::string_view, 9> kAdaptiveThinkingModels = {"fable-5",  "mythos-5", "mythos-preview",
                                                                     "sonnet-5", "opus-5",   "opus-4-8",
                                                                     "opus-4-7", "opus-4-6", "sonnet-4-6"};
constexpr std::uint64_t kDefaultBudget = 16383;

// The budget is one below `max_tokens`: 4096 gives 4095. Zero stays zero, since subtracting would
// wrap the unsigned value. A missing, negative or non-integer `max_tokens` gives kDefaultBudget.
std::uint64_t budget_from(const json::object& body) {
  const auto* max_tokens = body.if_contains("max_tokens");
  if (max_tokens) {
    std::optional<std::uint64_t> n;
    if (max_tokens->is_uint64()) n = max_tokens->get_uint64();
    if (max_tokens->is_int64() && max_tokens->get_int64() >= 0)
      n = static_cast<std::uint64_t>(max_tokens->get_int64());
    if (n) return *n == 0 ? 0 : *n - 1;
  }
  return kDefaultBudget;
}

json::object enabled_thinking(std::uint64_t budget) {
  return json::object{{"type", "enabled"}, {"budget_tokens", budget}};
}

}  // namespace

std::string normalize_model(std::string_view name) {
  std::string out = text::ascii_lower(text::trim(name));
  for (char& c : out)
    if (c == '.' || c == '_') c = '-';
  return out;
}

bool model_matches(std::string_view name, std::span<const std::string_view> markers) {
  const std::string normalized = normalize_model(name);
  for (auto marker : markers)
    if (normalized.find(marker) != std::string::npos) return true;
  return false;
}

bool supports_adaptive_thinking(std::string_view name) {
  return model_matches(name, kAdaptiveThinkingModels);
}

// Flags already in the array are kept and a duplicate is not added; a member that is not an array
// is replaced by a new one-element array.
void add_beta(json::value& body, std::string_view flag) {
  auto* b = body.if_object();
  if (!b) return;
  auto* beta = b->if_contains("anthropic_beta");
  if (beta && beta->is_array()) {
    for (const auto& f : beta->get_array())
      if (f.is_string() && f.get_string() == flag) return;
    beta->get_array().push_back(json::string(flag));
    return;
  }
  (*b)["anthropic_beta"] = json::array{json::string(flag)};
}

void optimize_thinking(json::value& body, const cache_injector::Switches& config) {
  if (!config.thinking_optimizer) return;
  auto* b = body.if_object();
  if (!b) return;
  const auto* model_value = b->if_contains("model");
  if (!model_value || !model_value->is_string()) return;
  const std::string model = text::ascii_lower(model_value->get_string());

  if (model.find("haiku") != std::string::npos) {
    spdlog::info("[OPT] thinking: skip(haiku)");
    return;
  }
  // Assigning a new object drops every earlier member of `thinking`, including a `budget_tokens`
  // that was given.
  if (supports_adaptive_thinking(model)) {
    spdlog::info("[OPT] thinking: adaptive({})", model);
    (*b)["thinking"] = json::object{{"type", "adaptive"}};
    (*b)["output_config"] = json::object{{"effort", "max"}};
    add_beta(body, "context-1m-2025-08-07");
    return;
  }
  spdlog::info("[OPT] thinking: legacy({})", model);
  const std::uint64_t budget = budget_from(*b);
  auto* thinking = b->if_contains("thinking");
  const json::object* current = thinking ? thinking->if_object() : nullptr;
  const json::value* type = current ? current->if_contains("type") : nullptr;
  if (!type || !type->is_string()) {
    (*b)["thinking"] = enabled_thinking(budget);
  } else if (type->get_string() == "enabled") {
    auto& t = thinking->get_object();
    const auto* given = t.if_contains("budget_tokens");
    std::uint64_t have = 0;
    if (given && given->is_uint64()) have = given->get_uint64();
    if (given && given->is_int64() && given->get_int64() >= 0)
      have = static_cast<std::uint64_t>(given->get_int64());
    // The budget is only raised: with `max_tokens` 8000, a given 2000 becomes 7999, while 9000
    // stays. A missing or unusable budget counts as 0.
    if (have < budget) t["budget_tokens"] = budget;
  } else if (type->get_string() == "disabled") {
    *thinking = enabled_thinking(budget);
  }
  // A `thinking` with some other type string is left unchanged above but still gets this flag.
  add_beta(body, "interleaved-thinking-2025-05-14");
}

}  // namespace larkspan::proxy::thinking_optimizer
