// The model catalogue file the program writes into Codex's home for the providers the
// user adds (`larkspan-model-catalog.json`, named by `model_catalog_json`): its entries
// built from a template record per declared model, the `model_catalog_json` key, the
// confined resolution of the catalogue path and the read-back into the settings shape.
// Builds return text and JSON; only the guarded writer writes files.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/support/app_error.hpp"

namespace larkspan::codex_live {

/// The catalogue file name the program writes, and the one earlier versions wrote.
inline constexpr std::string_view kCatalogFileName = "larkspan-model-catalog.json";
inline constexpr std::string_view kLegacyCatalogFileName = "fennick-model-catalog.json";
/// Context window of generated entries when neither the declaration nor the
/// configuration gives one.
inline constexpr std::int64_t kDefaultContextWindow = 128'000;
/// DeepSeek's official API domain.
inline constexpr std::string_view kDeepseekApiDomain = "api.deepseek.com";

/// The upstream dialect of a provider, as the catalogue build needs it.
enum class CatalogDialect { Chat, Responses, Anthropic };

/// One declared model ("modelCatalog.models[i]").
struct CatalogModelSpec {
  std::string model;
  std::optional<std::uint64_t> context_window;
  std::optional<std::string> display_name;
  std::optional<std::vector<std::string>> input_modalities;
  std::optional<std::string> base_instructions;
  std::optional<bool> supports_parallel_tool_calls;
  bool operator==(const CatalogModelSpec&) const = default;
};

/// The configuration text to write and the catalogue, when there is one.
struct CatalogBuild {
  std::string text;
  std::optional<boost::json::value> catalog;
};

/// Gives the Codex template record (for Chat Completions providers). Resolve it before
/// taking the configuration write lock; the build only calls this.
using TemplateSource = std::function<AppResult<boost::json::value>()>;

/// The declarations of `settings.modelCatalog.models`, first of each model name only.
std::vector<CatalogModelSpec> parse_model_declarations(const boost::json::value& settings);

/// True when the model is on the built-in list of text-only models.
bool is_text_only_model(std::string_view model);

/// The catalogue for the declared models (if any), `model_catalog_json` and the
/// `web_search` adjustment of the text.
AppResult<CatalogBuild> build_model_catalog(const boost::json::value& settings, std::string_view text,
                                            CatalogDialect dialect, const TemplateSource& codex_template);
/// The same over a text the caller hands over: it goes once read, where near the size limit it
/// would be megabytes beside the build's own texts.
AppResult<CatalogBuild> build_model_catalog_given(const boost::json::value& settings, std::string text,
                                                  CatalogDialect dialect,
                                                  const TemplateSource& codex_template);

/// `build_model_catalog` when the snapshot is an object with "modelCatalog"; else the
/// text unchanged and no catalogue.
AppResult<CatalogBuild> prepare_snapshot_model_catalog(const boost::json::value& snapshot,
                                                       std::string_view text, CatalogDialect dialect,
                                                       const TemplateSource& codex_template);
/// The same over a text the caller hands over (see `build_model_catalog_given`).
AppResult<CatalogBuild> prepare_snapshot_model_catalog_given(const boost::json::value& snapshot,
                                                             std::string text, CatalogDialect dialect,
                                                             const TemplateSource& codex_template);

/// The configuration text of a Live backup built from a provider's settings: the text of
/// `build_model_catalog` (without the catalogue content), so that the restore writes what the
/// provider's own save writes, its `web_search` switch included.
AppResult<std::string> snapshot_config_text(const boost::json::value& snapshot, std::string_view text,
                                            CatalogDialect dialect, const TemplateSource& codex_template);

/// Sets (with a catalogue) or removes (without) the program's `model_catalog_json`; a
/// user's own catalogue file stays.
AppResult<std::string> set_model_catalog_key(std::string_view text, bool with_catalog);

/// True when the final component is one of the two catalogue file names.
bool is_app_model_catalog_name(const std::filesystem::path& path);

/// The catalogue path a configuration names, confined to the Codex home (also after
/// following links); nothing (with a warning) otherwise.
std::optional<std::filesystem::path> resolve_model_catalog_path(std::string_view text,
                                                                const std::filesystem::path& codex_home);

/// The live configuration in the settings shape {"config": text, "modelCatalog": ...}.
AppResult<boost::json::value> read_live_settings();

}  // namespace larkspan::codex_live
