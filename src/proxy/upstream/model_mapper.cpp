#include "proxy/upstream/model_mapper.hpp"

#include <spdlog/spdlog.h>

#include <optional>
#include <string>

#include "base/support/text.hpp"
#include "base/support/unicode_case.hpp"

namespace larkspan::proxy::upstream::model_mapper {

namespace json = boost::json;

namespace {

/// Length of the Unicode white-space character ending at `end`, or 0.
std::size_t trailing_space_len(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t from_end) { return static_cast<unsigned char>(s[s.size() - from_end]); };
  const unsigned char last = b(1);
  if (last == ' ' || (last >= 0x09 && last <= 0x0D)) return 1;
  if (s.size() >= 2 && b(2) == 0xC2 && (last == 0x85 || last == 0xA0)) return 2;
  if (s.size() >= 3) {
    const unsigned c0 = b(3), c1 = b(2), c2 = last;
    const unsigned cp = ((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (c2 & 0x3F);
    if ((c0 & 0xF0) == 0xE0 && (c1 & 0xC0) == 0x80 && (c2 & 0xC0) == 0x80) {
      if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
          cp == 0x205F || cp == 0x3000) {
        return 3;
      }
    }
  }
  return 0;
}

std::string_view trim_end_unicode(std::string_view s) {
  while (std::size_t n = trailing_space_len(s)) s.remove_suffix(n);
  return s;
}

std::optional<std::string> env_value(const json::object& env, std::string_view key) {
  if (auto* v = env.if_contains(key); v && v->is_string() && !v->get_string().empty()) {
    return std::string(v->get_string());
  }
  return std::nullopt;
}

}  // namespace

std::string_view strip_1m_marker(std::string_view name) {
  std::string_view t = trim_end_unicode(name);
  if (t.size() >= 4 && text::ascii_lower(t.substr(t.size() - 4)) == "[1m]") {
    return trim_end_unicode(t.substr(0, t.size() - 4));
  }
  return name;
}

namespace {

std::optional<std::string_view> string_model(const json::value& body) {
  const auto* object = body.if_object();
  const auto* model = object ? object->if_contains("model") : nullptr;
  if (model == nullptr || !model->is_string()) return std::nullopt;
  return std::string_view(model->get_string());
}

}  // namespace

std::optional<std::string> mapped_model(const json::value& body, const app_config::Provider& provider) {
  return mapped_model(string_model(body), provider);
}

std::optional<std::string> mapped_model(std::optional<std::string_view> model,
                                        const app_config::Provider& provider) {
  const auto* settings = provider.settings_config.if_object();
  if (settings == nullptr) return std::nullopt;
  const auto* env_value_ptr = settings->if_contains("env");
  if (env_value_ptr == nullptr || !env_value_ptr->is_object()) return std::nullopt;
  const auto& env = env_value_ptr->get_object();
  const auto haiku = env_value(env, "ANTHROPIC_DEFAULT_HAIKU_MODEL");
  const auto sonnet = env_value(env, "ANTHROPIC_DEFAULT_SONNET_MODEL");
  const auto opus = env_value(env, "ANTHROPIC_DEFAULT_OPUS_MODEL");
  const auto fable = env_value(env, "ANTHROPIC_DEFAULT_FABLE_MODEL");
  const auto subagent = env_value(env, "CLAUDE_CODE_SUBAGENT_MODEL");
  const auto main_model = env_value(env, "ANTHROPIC_MODEL");
  if (!haiku && !sonnet && !opus && !fable && !subagent && !main_model) return std::nullopt;

  if (!model) return std::nullopt;
  const std::string requested(*model);
  const std::string lower = unicode_case::lower(requested);
  const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };

  std::string target = requested;
  if (has("fable") && (fable || opus)) {
    target = fable ? *fable : *opus;
  } else if (has("haiku") && haiku) {
    target = *haiku;
  } else if (has("opus") && opus) {
    target = *opus;
  } else if (has("sonnet") && sonnet) {
    target = *sonnet;
  } else if (subagent && strip_1m_marker(requested) == strip_1m_marker(*subagent)) {
    target = requested;
  } else if (main_model) {
    target = *main_model;
  }
  if (target == requested) return std::nullopt;
  if (spdlog::should_log(spdlog::level::debug))
    spdlog::debug("[ModelMapper] 模型映射: {} → {}", requested, target);
  return target;
}

json::value map_model(json::value body, const app_config::Provider& provider) {
  if (auto target = mapped_model(body, provider)) body.get_object()["model"] = *target;
  return body;
}

std::optional<std::string> model_without_local_1m(const json::value& body) {
  return model_without_local_1m(string_model(body));
}

std::optional<std::string> model_without_local_1m(std::optional<std::string_view> model) {
  if (!model) return std::nullopt;
  const std::string_view original = *model;
  const std::string_view stripped = strip_1m_marker(original);
  if (stripped == original) return std::nullopt;
  spdlog::debug("[ModelMapper] 去除本地 1M 标记: {} → {}", original, stripped);
  return std::string(stripped);
}

json::value strip_local_1m(json::value body) {
  if (auto stripped = model_without_local_1m(body)) body.get_object()["model"] = *stripped;
  return body;
}

}  // namespace larkspan::proxy::upstream::model_mapper
