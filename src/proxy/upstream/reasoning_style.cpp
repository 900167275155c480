#include "proxy/upstream/reasoning_style.hpp"

#include "base/support/text.hpp"
#include "codex/config/codex_config.hpp"
#include "proxy/upstream/provider_adapter.hpp"

namespace larkspan::proxy::upstream {
namespace {

namespace json = boost::json;
using app_config::CodexChatReasoningConfig;

/// The host of Zhipu's international API service (matched as a substring).
constexpr std::string_view kZhipuInternationalHost = "api.z.ai";

}  // namespace

std::string written_base_url(const app_config::Provider& provider) {
  const auto* settings = provider.settings_config.if_object();
  if (settings == nullptr) return {};
  const json::value* url =
      settings->contains("base_url") ? settings->if_contains("base_url") : settings->if_contains("baseURL");
  if (url && url->is_string()) return std::string(url->get_string());
  if (const auto* config = settings->if_contains("config"); config && config->is_string()) {
    if (auto found = codex_config::get_model_provider_base_url(config->get_string())) return *found;
  }
  return {};
}

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

CodexChatReasoningConfig style(std::string_view thinking, std::optional<std::string_view> effort_param,
                               std::optional<std::string_view> mode, std::string_view output,
                               bool supports_thinking, bool supports_effort) {
  CodexChatReasoningConfig c;
  c.supports_thinking = supports_thinking;
  c.supports_effort = supports_effort;
  c.thinking_param = std::string(thinking);
  if (effort_param) c.effort_param = std::string(*effort_param);
  if (mode) c.effort_value_mode = std::string(*mode);
  c.output_format = std::string(output);
  return c;
}

}  // namespace

std::optional<CodexChatReasoningConfig> chat_reasoning_style(const app_config::Provider& provider,
                                                             const json::value& request) {
  if (provider.meta && provider.meta->codex_chat_reasoning)
    return chat_reasoning_style(provider, request, {});
  return chat_reasoning_style(provider, request, written_base_url(provider));
}

std::optional<CodexChatReasoningConfig> chat_reasoning_style(const app_config::Provider& provider,
                                                             const json::value& request,
                                                             std::string_view written_base_url) {
  if (provider.meta && provider.meta->codex_chat_reasoning) {
    auto configured = *provider.meta->codex_chat_reasoning;
    if (!configured.supports_thinking && configured.supports_effort.value_or(false))
      configured.supports_thinking = true;
    return configured;
  }
  const std::string provider_text = text::ascii_lower(provider.name + " " + std::string(written_base_url));
  std::string model;
  if (const auto* o = request.if_object(); o && o->contains("model") && o->at("model").is_string()) {
    model = std::string(o->at("model").get_string());
  } else if (auto configured = provider_model(provider)) {
    model = *configured;
  }
  const std::string model_lower = text::ascii_lower(model);
  const std::string both = provider_text + " " + model_lower;

  if (contains_any(provider_text, {"openrouter"})) {
    return style("none", "reasoning.effort", "openrouter", "auto", false, true);
  }
  if (contains_any(provider_text, {"siliconflow"})) {
    return style("enable_thinking", "none", std::nullopt, "reasoning_content", true, false);
  }
  if (contains_any(both, {"deepseek"}))
    return style("thinking", "reasoning_effort", "deepseek", "reasoning_content", true, true);
  if (contains_any(both, {"stepfun", "step-3.5-flash-2603"})) {
    return style("none", "reasoning_effort", "low_high", "reasoning", true,
                 model_lower.find("2603") != std::string::npos);
  }
  if (contains_any(both, {"kimi", "moonshot"}))
    return style("thinking", "none", std::nullopt, "reasoning_content", true, false);
  if (contains_any(both, {"glm", "zhipu", kZhipuInternationalHost})) {
    return style("thinking", "none", std::nullopt, "reasoning_content", true, false);
  }
  if (contains_any(both, {"qwen", "dashscope", "bailian"})) {
    return style("enable_thinking", "none", std::nullopt, "reasoning_content", true, false);
  }
  if (contains_any(both, {"minimax"}))
    return style("reasoning_split", "none", std::nullopt, "reasoning_details", true, false);
  if (contains_any(both, {"mimo"}))
    return style("thinking", "none", std::nullopt, "reasoning_content", true, false);
  return std::nullopt;
}

}  // namespace larkspan::proxy::upstream
