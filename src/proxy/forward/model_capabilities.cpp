#include "proxy/forward/model_capabilities.hpp"

#include <array>
#include <boost/json.hpp>

#include "base/support/text.hpp"

namespace larkspan::proxy::model_capabilities {

namespace json = boost::json;

namespace {

// clang-format off
constexpr std::array<std::string_view, 27> kTextOnlyModels = {
    "ark-code-latest", "deepseek-chat", "deepseek-reasoner", "deepseek-v4-flash", "deepseek-v4-pro",
    "glm-5.1", "glm-5.2", "kat-coder", "kat-coder-pro", "kat-coder-pro v1", "kat-coder-pro v2",
    "kat-coder-pro-v1", "kat-coder-pro-v2", "ling-2.5-1t", "longcat-2.0", "longcat-flash-chat",
    "minimax-m2.7", "minimax-m2.7-highspeed", "mimo-v2.5-pro", "qwen3-coder-480b",
    "qwen3-coder-480b-a35b-instruct", "qwen3-coder-flash", "qwen3-coder-next", "qwen3-coder-plus",
    "step-3.5-flash", "step-3.5-flash-2603", "us.deepseek.r1-v1",
};
// clang-format on

std::string_view after_last_slash(std::string_view id) {
  const auto at = id.rfind('/');
  return at == std::string_view::npos ? id : id.substr(at + 1);
}

std::optional<std::string_view> text_member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

/// True when one of the list's texts, trimmed, is "image" in any ASCII case.
bool lists_image(const json::array& modalities) {
  for (const auto& m : modalities) {
    if (m.is_string() && text::ascii_lower(text::trim(std::string_view(m.get_string()))) == "image")
      return true;
  }
  return false;
}

/// The first entry of one catalogue place that names the model and states its image support.
std::optional<bool> support_in(const json::value* place, std::string_view model) {
  if (place == nullptr) return std::nullopt;
  if (const auto* list = place->if_array()) {
    for (const auto& entry : *list) {
      if (!entry_matches_model(entry, std::nullopt, model)) continue;
      if (auto support = entry_supports_image(entry)) return support;
    }
  } else if (const auto* keyed = place->if_object()) {
    for (const auto& member : *keyed) {
      if (!entry_matches_model(member.value(), std::string_view(member.key()), model)) continue;
      if (auto support = entry_supports_image(member.value())) return support;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string normalize_model_id(std::string_view id) {
  auto t = text::trim(id);
  if (t.starts_with("models/")) t = text::trim(t.substr(7));
  auto lowered = text::ascii_lower(t);
  if (lowered.ends_with("[1m]"))
    lowered = std::string(text::trim(std::string_view(lowered).substr(0, lowered.size() - 4)));
  return lowered;
}

bool ids_match(std::string_view a, std::string_view b) {
  const auto na = normalize_model_id(a);
  const auto nb = normalize_model_id(b);
  if (na.empty() || nb.empty()) return false;
  const auto ta = after_last_slash(na);
  const auto tb = after_last_slash(nb);
  return na == nb || ta == tb || na == tb || nb == ta;
}

bool entry_matches_model(const json::value& entry, std::optional<std::string_view> explicit_id,
                         std::string_view wanted) {
  if (explicit_id && ids_match(*explicit_id, wanted)) return true;
  const auto* o = entry.if_object();
  if (o == nullptr) return false;
  for (std::string_view key : {"model", "id", "name"}) {
    if (auto named = text_member(*o, key); named && ids_match(*named, wanted)) return true;
  }
  return false;
}

std::optional<bool> entry_supports_image(const json::value& entry) {
  if (const auto* o = entry.if_object()) {
    for (std::string_view key : {"supportsImage", "supports_image", "vision"}) {
      const auto* flag = o->if_contains(key);
      if (flag == nullptr) continue;
      if (flag->is_bool()) return flag->get_bool();
      break;  // present but not a flag: the modality lists decide
    }
  }
  for (std::string_view pointer : {"/input", "/modalities/input", "/input_modalities", "/inputModalities"}) {
    if (!entry.is_object() && pointer != "/modalities/input") continue;
    boost::system::error_code ec;
    const auto* list = entry.find_pointer(pointer, ec);
    if (list != nullptr && list->is_array()) return lists_image(list->get_array());
  }
  return std::nullopt;
}

ImageInput supports_image_input(std::string_view model, std::optional<bool> explicit_support,
                                bool use_builtin_list) {
  if (explicit_support) return *explicit_support ? ImageInput::Accepted : ImageInput::TextOnly;
  if (!use_builtin_list) return ImageInput::Unknown;
  const auto normalized = normalize_model_id(model);
  const auto name = after_last_slash(normalized);
  for (auto listed : kTextOnlyModels) {
    if (name == listed) return ImageInput::TextOnly;
  }
  return ImageInput::Unknown;
}

std::optional<bool> catalogue_image_support(const json::value& settings_config, std::string_view model) {
  const auto* o = settings_config.if_object();
  if (o == nullptr) return std::nullopt;
  const auto* catalog = o->if_contains("modelCatalog");
  const json::value* nested = nullptr;
  if (catalog != nullptr && catalog->is_object()) nested = catalog->get_object().if_contains("models");
  for (const auto* place : {nested, catalog, o->if_contains("models")}) {
    if (auto support = support_in(place, model)) return support;
  }
  return std::nullopt;
}

}  // namespace larkspan::proxy::model_capabilities
