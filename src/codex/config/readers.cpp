// Readers and writers of single keys of a config document.
#include <algorithm>

#include "base/support/text.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/config/plain_config.hpp"

namespace larkspan::codex_config {

namespace {

/// A root string with its blanks trimmed, none when blank; the same over either reader.
template <class Config>
std::optional<std::string> root_string_of(const Config& config, std::string_view key) {
  auto v = config.get_string({std::string(key)});
  if (!v) return std::nullopt;
  std::string_view t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

DottedKey split_dotted_key(std::string_view key) {
  auto dot = key.find('.');
  if (dot == std::string_view::npos) return {std::nullopt, std::string(key)};
  return {std::string(key.substr(0, dot)), std::string(key.substr(dot + 1))};
}

std::optional<Item> get_item_path(const Document& doc, std::string_view key) {
  DottedKey k = split_dotted_key(key);
  if (k.table) {
    if (!doc.is_table_like({*k.table})) return std::nullopt;
    return doc.get({*k.table, k.key});
  }
  return doc.get({k.key});
}

std::optional<std::string> get_root_string(const Document& doc, std::string_view key) {
  return root_string_of(doc, key);
}

std::optional<std::string> get_model_provider_id(const Document& doc) {
  return root_string_of(doc, "model_provider");
}

std::optional<std::string> get_model_provider_id(const PlainConfig& config) {
  return root_string_of(config, "model_provider");
}

std::optional<std::string> get_provider_name(const Document& doc, std::string_view id) {
  return doc.get_string({"model_providers", std::string(id), "name"});
}

std::optional<std::string> get_provider_base_url(const Document& doc, std::string_view id) {
  auto v = doc.get_string({"model_providers", std::string(id), "base_url"});
  if (!v) return std::nullopt;
  std::string_view t = text::trim(*v);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<CodexModelSelection> get_model_and_effort(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return std::nullopt;
  auto provider = get_model_provider_id(*doc);
  auto model = get_root_string(*doc, "model");
  if (!provider || !model) return std::nullopt;
  CodexModelSelection out;
  out.provider_id = *provider;
  out.model = *model;
  out.provider_name = get_provider_name(*doc, *provider);
  out.reasoning_effort = get_root_string(*doc, "model_reasoning_effort");
  return out;
}

void set_model_and_effort(Document& doc, const CodexModelSelection& choice, const Document* chosen_in) {
  // A value equal to the one there keeps its line as the user wrote it (its quotes, its comment).
  if (doc.get_string({"model"}) != choice.model) doc.set({"model"}, Item::string(choice.model));
  if (!choice.reasoning_effort) {
    doc.remove({"model_reasoning_effort"});
    return;
  }
  if (doc.get_string({"model_reasoning_effort"}) == choice.reasoning_effort) return;
  // An effort new to the text goes after the key it follows where it was chosen.
  std::string after;
  if (chosen_in) {
    const auto keys = chosen_in->keys({});
    const auto at = std::ranges::find(keys, "model_reasoning_effort");
    if (at != keys.end() && at != keys.begin()) after = *(at - 1);
  }
  doc.set_after({"model_reasoning_effort"}, Item::string(*choice.reasoning_effort), after);
}

std::optional<std::string> get_openai_api_key(const boost::json::value& auth) {
  const auto* obj = auth.if_object();
  if (!obj) return std::nullopt;
  const auto* v = obj->if_contains("OPENAI_API_KEY");
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view t = text::trim(std::string_view(v->get_string()));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace larkspan::codex_config
