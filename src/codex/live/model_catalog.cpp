/*
 * Turns the "modelCatalog" declarations of provider settings into Codex's model catalogue and the
 * matching config text, and reads live files back into declarations. `catalog_build` does the
 * forward work: it parses the declarations, shapes one entry for each from the DeepSeek records or
 * a template, then adjusts the catalogue key and the web-search switch in the text. It returns
 * both parts and writes no file. `read_live_settings` goes the other way and leaves out values
 * that the forward build would supply by itself.
 */
#include "codex/live/model_catalog.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <boost/json/parse.hpp>
#include <charconv>
#include <system_error>

#include "base/config/path_compare.hpp"
#include "base/support/json_read.hpp"
#include "base/support/text.hpp"
#include "base/support/url_read.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/models/model_template.hpp"

namespace larkspan::codex_live {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

/// Models known to take text only (compared after normalising the name).
constexpr std::array<std::string_view, 27> kTextOnlyModels = {"ark-code-latest",
                                                              "deepseek-chat",
                                                              "deepseek-reasoner",
                                                              "deepseek-v4-flash",
                                                              "deepseek-v4-pro",
                                                              "glm-5.1",
                                                              "glm-5.2",
                                                              "kat-coder",
                                                              "kat-coder-pro",
                                                              "kat-coder-pro v1",
                                                              "kat-coder-pro v2",
                                                              "kat-coder-pro-v1",
                                                              "kat-coder-pro-v2",
                                                              "ling-2.5-1t",
                                                              "longcat-2.0",
                                                              "longcat-flash-chat",
                                                              "minimax-m2.7",
                                                              "minimax-m2.7-highspeed",
                                                              "mimo-v2.5-pro",
                                                              "qwen3-coder-480b",
                                                              "qwen3-coder-480b-a35b-instruct",
                                                              "qwen3-coder-flash",
                                                              "qwen3-coder-next",
                                                              "qwen3-coder-plus",
                                                              "step-3.5-flash",
                                                              "step-3.5-flash-2603",
                                                              "us.deepseek.r1-v1"};

/// The camelCase member, else the snake_case one (only when the camelCase key is absent).
const json::value* declared(const json::object& spec, std::string_view camel, std::string_view snake) {
  // Presence decides, not usefulness: {"contextWindow": null, "context_window": 8000} yields the
  // null and hence no window.
  if (const auto* v = spec.if_contains(camel)) return v;
  return spec.if_contains(snake);
}

// A missing value, another type and a blank string all come out as nothing, so callers need a
// single fallback. The result is trimmed.
std::optional<std::string> nonblank_string(const json::value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& s = value->get_string();
  const std::string_view trimmed = text::trim(std::string_view(s.data(), s.size()));
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Accepts positive integers and strings of decimal digits with an optional plus: " +200000 " gives
// 200000. Zero, negative numbers, floating-point values and strings such as "200k" or "1e6" give
// nothing, and the caller's default applies.
std::optional<std::uint64_t> context_window_of(const json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* i = value->if_int64()) return *i > 0 ? std::optional<std::uint64_t>(*i) : std::nullopt;
  if (const auto* u = value->if_uint64()) return *u > 0 ? std::optional<std::uint64_t>(*u) : std::nullopt;
  if (const auto* s = value->if_string()) {
    std::string_view digits = text::trim(std::string_view(s->data(), s->size()));
    // `from_chars` does not accept a plus sign. One is removed, so "++5" still fails the digit
    // test.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    std::uint64_t n = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // A number too large for 64 bits sets the error code and is treated as undeclared, not cut
    // down.
    if (ec != std::errc() || ptr != digits.data() + digits.size() || n == 0) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> modalities_of(const json::value* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& element : value->get_array()) {
    if (const auto* s = element.if_string()) out.emplace_back(s->data(), s->size());
  }
  // An empty list, or one without strings, counts as undeclared, so the model's default applies
  // instead of an entry that takes no input.
  if (out.empty()) return std::nullopt;
  return out;
}

json::array string_array(std::initializer_list<std::string_view> items) {
  json::array out;
  for (const auto item : items) out.emplace_back(item);
  return out;
}

json::array default_modalities(std::string_view model) {
  return is_text_only_model(model) ? string_array({"text"}) : string_array({"text", "image"});
}

// Reduces the declaration to two outcomes. ["Image"] becomes ["text", "image"], because text is
// always included, and ["audio"] becomes ["text"].
json::array entry_modalities(const CatalogModelSpec& spec) {
  if (spec.input_modalities) {
    for (const auto& m : *spec.input_modalities) {
      if (text::ascii_lower(text::trim(m)) == "image") return string_array({"text", "image"});
    }
    return string_array({"text"});
  }
  return default_modalities(spec.model);
}

// Judges by the host of the active provider's base URL, not by the provider's name. A missing or
// unreadable URL counts as no match.
bool is_deepseek_official(std::string_view text) {
  const auto base = codex_config::get_model_provider_base_url(text);
  if (!base) return false;
  auto url = url_read::uri(text::trim(*base));
  if (!url) return false;
  // A trailing dot only marks a fully qualified host name, so it is removed along with differences
  // of case before the comparison.
  std::string host = text::ascii_lower(std::string(url->encoded_host()));
  while (!host.empty() && host.back() == '.') host.pop_back();
  // The leading dot limits the suffix test to real subdomains; a longer domain that merely ends in
  // the same letters does not match.
  const std::string dotted = fmt::format(".{}", kDeepseekApiDomain);
  return host == kDeepseekApiDomain || host.ends_with(dotted);
}

/// An entry cut from a template for the Chat, Responses or Anthropic dialect.
json::object template_entry(const json::value& tmpl, const CatalogModelSpec& spec, std::size_t position,
                            std::int64_t default_window, CatalogDialect dialect) {
  // Fields that are not set below keep the template's values. A template that is not an object
  // counts as empty.
  json::object entry = tmpl.is_object() ? tmpl.get_object() : json::object();
  const std::string display = spec.display_name.value_or(spec.model);
  // A declared window beats the default, and the same number fills both window fields.
  const std::int64_t window =
      spec.context_window ? static_cast<std::int64_t>(*spec.context_window) : default_window;
  entry["slug"] = spec.model;
  entry["display_name"] = display;
  entry["description"] = display;
  entry["context_window"] = window;
  entry["max_context_window"] = window;
  // Adding the position keeps the declared order: the third model gets the base value plus 2.
  entry["priority"] = static_cast<std::int64_t>(codex_models::kGeneratedPriority + position);
  // These values describe the template's model, so they are cleared here and not inherited by the
  // declared one.
  entry["additional_speed_tiers"] = json::array();
  entry["service_tiers"] = json::array();
  entry["availability_nux"] = nullptr;
  entry["upgrade"] = nullptr;
  entry["input_modalities"] = entry_modalities(spec);
  // Chat entries end here, with the template's tool fields and instructions kept as they are; the
  // declared instructions and parallel-call setting apply to the other dialects only.
  if (dialect == CatalogDialect::Chat) {
    entry["supports_image_detail_original"] = false;
    return entry;
  }
  entry["shell_type"] = "shell_command";
  if (spec.base_instructions) entry["base_instructions"] = *spec.base_instructions;
  if (spec.supports_parallel_tool_calls)
    entry["supports_parallel_tool_calls"] = *spec.supports_parallel_tool_calls;
  // A key the template lacks is simply ignored, and the remaining keys keep their order.
  for (const auto* key : {"apply_patch_tool_type", "web_search_tool_type", "tools", "model_messages"})
    entry.stable_erase(key);
  return entry;
}

/// An entry from the built-in DeepSeek catalogue.
json::value deepseek_entry(const json::array& records, const CatalogModelSpec& spec, std::size_t position) {
  // Slugs are compared without regard to case. On a match the record is taken whole, including its
  // own spelling of the slug and its priority.
  const std::string wanted = text::ascii_lower(spec.model);
  json::object entry;
  bool found = false;
  for (const auto& record : records) {
    const auto* slug = record.is_object() ? record.get_object().if_contains("slug") : nullptr;
    if (slug != nullptr && slug->is_string() &&
        text::ascii_lower(std::string_view(slug->get_string().data(), slug->get_string().size())) == wanted) {
      entry = record.get_object();
      found = true;
      break;
    }
  }
  // An unlisted model borrows the first record as its base and then gets its own name and
  // priority. Without any record the entry starts empty and relies on the fill at the end.
  if (!found) {
    if (!records.empty() && records.front().is_object()) entry = records.front().get_object();
    const std::string display = spec.display_name.value_or(spec.model);
    entry["slug"] = spec.model;
    entry["display_name"] = display;
    entry["description"] = display;
    entry["priority"] = static_cast<std::int64_t>(codex_models::kGeneratedPriority + position);
  }
  // From here on only declared values replace those of the record, so an undeclared field keeps
  // what the record says.
  if (spec.display_name) entry["display_name"] = *spec.display_name;
  if (spec.context_window) {
    entry["context_window"] = *spec.context_window;
    entry["max_context_window"] = *spec.context_window;
  }
  if (spec.supports_parallel_tool_calls)
    entry["supports_parallel_tool_calls"] = *spec.supports_parallel_tool_calls;
  // The declared list is copied as it stands, unlike in `entry_modalities`: ["audio"] stays
  // ["audio"].
  if (spec.input_modalities) {
    json::array modalities;
    for (const auto& m : *spec.input_modalities) modalities.emplace_back(m);
    entry["input_modalities"] = std::move(modalities);
  }
  if (spec.base_instructions) entry["base_instructions"] = *spec.base_instructions;
  json::value out = std::move(entry);
  // The fill comes last and so works on an entry that already has the declared values in place.
  codex_models::fill_template_from_builtin(out);
  return out;
}

}  // namespace

// Compares the bare model name, exactly. " Models/DeepSeek-Chat[1M] " is trimmed and lowered,
// loses "models/" (7 characters) and "[1m]" (4), and the remaining "deepseek-chat" is in the list.
// "deepseek-chat-x" would not match.
bool is_text_only_model(std::string_view model) {
  std::string name = text::ascii_lower(text::trim(model));
  if (name.starts_with("models/")) name.erase(0, 7);
  if (name.ends_with("[1m]")) name.erase(name.size() - 4);
  // Cutting after the last slash removes any vendor prefix, so "org/glm-5.1" is compared as
  // "glm-5.1".
  if (const auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  for (const auto known : kTextOnlyModels) {
    if (name == known) return true;
  }
  return false;
}

// Tolerates any shape: a missing or mistyped level gives an empty list, and an unusable element is
// skipped without affecting its neighbours. Callers take an empty result to mean that no catalogue
// is wanted.
std::vector<CatalogModelSpec> parse_model_declarations(const json::value& settings) {
  std::vector<CatalogModelSpec> specs;
  const auto* object = settings.if_object();
  const auto* catalog = object ? object->if_contains("modelCatalog") : nullptr;
  const auto* catalog_object = catalog ? catalog->if_object() : nullptr;
  const auto* models = catalog_object ? catalog_object->if_contains("models") : nullptr;
  if (models == nullptr || !models->is_array()) return specs;
  for (const auto& element : models->get_array()) {
    const auto* spec = element.if_object();
    if (spec == nullptr) continue;
    auto model = nonblank_string(spec->if_contains("model"));
    if (!model) continue;
    // The first declaration of a model wins. Names are compared after trimming but with case, so
    // "GLM" and "glm" are two models.
    const bool seen =
        std::any_of(specs.begin(), specs.end(), [&](const auto& s) { return s.model == *model; });
    if (seen) continue;
    CatalogModelSpec parsed;
    parsed.model = std::move(*model);
    parsed.display_name = nonblank_string(declared(*spec, "displayName", "display_name"));
    parsed.context_window = context_window_of(declared(*spec, "contextWindow", "context_window"));
    const auto* parallel = declared(*spec, "supportsParallelToolCalls", "supports_parallel_tool_calls");
    // A value that is not a boolean counts as undeclared, so the template's or record's setting
    // remains.
    if (parallel != nullptr && parallel->is_bool())
      parsed.supports_parallel_tool_calls = parallel->get_bool();
    parsed.input_modalities = modalities_of(declared(*spec, "inputModalities", "input_modalities"));
    parsed.base_instructions = nonblank_string(declared(*spec, "baseInstructions", "base_instructions"));
    specs.push_back(std::move(parsed));
  }
  return specs;
}

// Touches the key only when it is absent or names one of the program's own catalogue files. A
// user's path to another file stays in both directions, even when a catalogue has been built.
AppResult<std::string> set_model_catalog_key(std::string_view text, bool with_catalog) {
  auto doc = codex_config::parse_document(text);
  if (!doc) return fail(codex_config::invalid_config_error(doc.error()));
  const auto current = doc->get_string({"model_catalog_json"});
  const bool ours = current && is_app_model_catalog_name(*current);
  if (with_catalog) {
    if (!current || ours) {
      // An older name, or the current name with a directory before it, is rewritten to the plain
      // current name; a value that is already right is not set again.
      if (current != std::optional<std::string>(kCatalogFileName)) {
        doc->set({"model_catalog_json"}, toml_edit::Item::string(kCatalogFileName));
      }
    }
  } else if (ours) {
    doc->remove({"model_catalog_json"});
  }
  return codex_config::document_text(*doc);
}

namespace {

/// Frees the text a build was handed, once its last reader is done: near the size limit it is
/// megabytes beside the build's own texts.
void let_go(std::string* owned) {
  // Swapping with an empty string gives the memory back, which clearing alone need not do.
  if (owned != nullptr) std::string().swap(*owned);
}

/// `build_model_catalog`; `owned`, when given, holds `text` and goes once the text is read.
AppResult<CatalogBuild> catalog_build(const json::value& settings, std::string_view text, std::string* owned,
                                      CatalogDialect dialect, const TemplateSource& codex_template) {
  const auto specs = parse_model_declarations(settings);
  // Without declarations the program's catalogue key is removed and no catalogue is returned, but
  // the web-search switch is still set for the dialect.
  if (specs.empty()) {
    auto keyed = set_model_catalog_key(text, false);
    // `text` may be a view into `*owned`, so nothing below this may read it; the later steps work
    // on `keyed`.
    let_go(owned);
    if (!keyed) return fail(keyed.error());
    auto adjusted = codex_config::set_web_search_disabled(*keyed, dialect == CatalogDialect::Anthropic);
    if (!adjusted) return fail(adjusted.error());
    return CatalogBuild{std::move(*adjusted), std::nullopt};
  }

  json::array entries;
  entries.reserve(specs.size());
  if (dialect == CatalogDialect::Responses && is_deepseek_official(text)) {
    const json::value catalog = codex_models::deepseek_catalog();
    // If the built-in catalogue lacks a "models" array the list is empty, a case `deepseek_entry`
    // can handle.
    const json::array records = catalog.is_object() && catalog.get_object().contains("models") &&
                                        catalog.get_object().at("models").is_array()
                                    ? catalog.get_object().at("models").get_array()
                                    : json::array();
    for (std::size_t i = 0; i < specs.size(); ++i) entries.push_back(deepseek_entry(records, specs[i], i));
  } else {
    json::value tmpl;
    // The only place that calls the template source, and only for Chat with at least one
    // declaration. `resolved_template_for` resolves under the same condition, so both must change
    // together.
    if (dialect == CatalogDialect::Chat) {
      if (!codex_template) return fail(AppError::msg("Codex model catalog template is not available"));
      auto resolved = codex_template();
      if (!resolved) return fail(resolved.error());
      tmpl = std::move(*resolved);
    } else {
      tmpl = codex_models::neutral_template();
    }
    // The default for undeclared windows is the config's own window, or the constant when the
    // config has none. It has to be read while `text` is still alive.
    const std::int64_t default_window =
        codex_config::get_model_context_window(text).value_or(kDefaultContextWindow);
    for (std::size_t i = 0; i < specs.size(); ++i) {
      entries.push_back(template_entry(tmpl, specs[i], i, default_window, dialect));
    }
  }
  json::object catalog;
  catalog["models"] = std::move(entries);

  auto keyed = set_model_catalog_key(text, true);
  // Released once the key step has read it. Everything that needs the original text, such as the
  // DeepSeek test and the default window, must stay above this line.
  let_go(owned);
  if (!keyed) return fail(keyed.error());
  // Anthropic always has web search disabled. Responses has it disabled only when the provider
  // rejects it, and Chat passes false. The provider is read from `keyed`, since `text` may be
  // gone.
  const bool disable =
      dialect == CatalogDialect::Anthropic ||
      (dialect == CatalogDialect::Responses && codex_config::provider_rejects_web_search(*keyed));
  auto adjusted = codex_config::set_web_search_disabled(*keyed, disable);
  if (!adjusted) return fail(adjusted.error());
  return CatalogBuild{std::move(*adjusted), json::value(std::move(catalog))};
}

}  // namespace

AppResult<CatalogBuild> build_model_catalog(const json::value& settings, std::string_view text,
                                            CatalogDialect dialect, const TemplateSource& codex_template) {
  return catalog_build(settings, text, nullptr, dialect, codex_template);
}

AppResult<CatalogBuild> build_model_catalog_given(const json::value& settings, std::string text,
                                                  CatalogDialect dialect,
                                                  const TemplateSource& codex_template) {
  // The parameter serves as both view and owner, so the build can free it while it is still
  // running.
  return catalog_build(settings, text, &text, dialect, codex_template);
}

AppResult<CatalogBuild> prepare_snapshot_model_catalog(const json::value& snapshot, std::string_view text,
                                                       CatalogDialect dialect,
                                                       const TemplateSource& codex_template) {
  // Presence of the key decides: even a null or empty "modelCatalog" runs the full build, which
  // may remove the catalogue key. Without the member the text is returned untouched, web-search
  // switch included.
  if (snapshot.is_object() && snapshot.get_object().contains("modelCatalog")) {
    return build_model_catalog(snapshot, text, dialect, codex_template);
  }
  return CatalogBuild{std::string(text), std::nullopt};
}

AppResult<CatalogBuild> prepare_snapshot_model_catalog_given(const json::value& snapshot, std::string text,
                                                             CatalogDialect dialect,
                                                             const TemplateSource& codex_template) {
  if (snapshot.is_object() && snapshot.get_object().contains("modelCatalog")) {
    return build_model_catalog_given(snapshot, std::move(text), dialect, codex_template);
  }
  // The text is moved through, so this path makes no second copy.
  return CatalogBuild{std::move(text), std::nullopt};
}

AppResult<std::string> snapshot_config_text(const json::value& snapshot, std::string_view text,
                                            CatalogDialect dialect, const TemplateSource& codex_template) {
  // The whole build, declarations or not: the web-search switch of the provider's dialect is
  // part of the file the provider's own save writes, and the restore writes this text.
  auto built = build_model_catalog(snapshot, text, dialect, codex_template);
  if (!built) return std::unexpected(built.error());
  return std::move(built->text);
}

// Looks at the last path component only, so the directory is not judged here;
// `resolve_model_catalog_path` checks that separately.
bool is_app_model_catalog_name(const fs::path& path) {
  const std::string name = path.filename().string();
  return name == kCatalogFileName || name == kLegacyCatalogFileName;
}

// Gives a path only for one of the program's own catalogue names located inside the Codex
// directory. Text that is blank or does not parse, a missing key and another file name all give
// nothing without a log line; a path that leads outside is logged.
std::optional<fs::path> resolve_model_catalog_path(std::string_view text, const fs::path& codex_home) {
  if (text::trim(text).empty()) return std::nullopt;
  auto doc = codex_config::parse_document(text);
  if (!doc) return std::nullopt;
  const auto value = doc->get_string({"model_catalog_json"});
  if (!value) return std::nullopt;
  const std::string_view trimmed = text::trim(*value);
  if (trimmed.empty() || !is_app_model_catalog_name(fs::path(std::string(trimmed)))) return std::nullopt;
  const fs::path named{std::string(trimmed)};
  // A relative name is taken from the Codex directory, not from the process's working directory.
  const fs::path path = named.is_absolute() ? named : codex_home / named;
  // Tests the path as written. The second test below repeats this on the resolved path, because a
  // link inside the directory can lead out of it.
  if (!config::path_is_same_or_inside(codex_home, path)) {
    spdlog::warn("Codex model_catalog_json 指向配置目录外: {}（允许目录: {}）", path.string(),
                 codex_home.string());
    return std::nullopt;
  }
  std::error_code ec;
  const auto status = fs::status(path, ec);
  // A missing file cannot be made canonical, so the path is returned as written. A result
  // therefore does not prove that the file exists, and the caller has to test that.
  if (ec || !fs::exists(status)) return path;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) {
    spdlog::warn("Codex model_catalog_json canonicalize 失败: {}: {}", path.string(), ec.message());
    return std::nullopt;
  }
  std::error_code home_ec;
  // The directory is resolved as well. If it is itself reached through a link, the resolved file
  // would otherwise appear to lie outside it.
  fs::path canonical_home = fs::canonical(codex_home, home_ec);
  if (home_ec) canonical_home = codex_home;
  if (!config::path_is_same_or_inside(canonical_home, canonical)) {
    spdlog::warn("Codex model_catalog_json 经符号链接解析到配置目录外: {} -> {}（允许目录: {}）",
                 path.string(), canonical.string(), canonical_home.string());
    return std::nullopt;
  }
  // The resolved path is returned, so the caller opens the location that was checked.
  return canonical;
}

// The config text is required: a failed read, invalid TOML or a missing file is an error. The
// catalogue is optional, and trouble with it returns the settings with "config" alone.
AppResult<json::value> read_live_settings() {
  auto text = codex_config::read_codex_config_text();
  if (!text) return fail(text.error());
  if (auto valid = codex_config::validate_config_toml(*text); !valid) return fail(valid.error());
  const fs::path config_path = codex_config::get_codex_config_path();
  std::error_code ec;
  // Existence is tested on its own, so a successful read is not taken as proof that there is a
  // file.
  const auto status = fs::status(config_path, ec);
  if (ec || !fs::exists(status)) {
    return fail(
        error::localized("codex.live.missing", "Codex 配置文件不存在", "Codex configuration is missing"));
  }
  json::object result;
  result["config"] = *text;
  // The catalogue path comes from a second read of the file; if that fails, the text from the
  // first read is still returned.
  auto again = codex_config::read_codex_config_text();
  if (!again) return json::value(std::move(result));
  const fs::path home = codex_config::get_codex_config_dir();
  const auto catalog_path = resolve_model_catalog_path(*again, home);
  if (!catalog_path || !fs::exists(*catalog_path, ec)) return json::value(std::move(result));
  auto bytes = codex_config::read_file_bytes(*catalog_path, codex_models::kMaxModelFileBytes);
  if (!bytes) {
    spdlog::warn("拒绝读取越界或过大的 Codex 模型目录 {}: {}", catalog_path->string(),
                 bytes.error().display());
    return json::value(std::move(result));
  }
  json::value parsed = json_read::parse(*bytes, ec);
  // The parsed value is used only when parsing reported no error; otherwise the null pointer leads
  // to the early return below.
  const auto* object = ec ? nullptr : parsed.if_object();
  const auto* models = object ? object->if_contains("models") : nullptr;
  if (models == nullptr || !models->is_array()) return json::value(std::move(result));

  // The same calculation as in `catalog_build`, which is what allows a window equal to it to be
  // left out. With a config window of 200000, a record of 200000 gets no "contextWindow" and one
  // of 128000 keeps it.
  const std::int64_t default_window =
      codex_config::get_model_context_window(*text).value_or(kDefaultContextWindow);
  json::array declarations;
  for (const auto& record : models->get_array()) {
    const auto* r = record.if_object();
    if (r == nullptr) continue;
    auto slug = nonblank_string(r->if_contains("slug"));
    if (!slug) continue;
    json::object declaration;
    declaration["model"] = *slug;
    // A display name equal to the slug is what the forward build sets when none was declared, so
    // it is not taken for a declaration.
    if (auto display = nonblank_string(r->if_contains("display_name")); display && *display != *slug) {
      declaration["displayName"] = *display;
    }
    if (const auto* window = r->if_contains("context_window")) {
      std::optional<std::uint64_t> n;
      // The parser may hold a positive number as signed or unsigned, so both forms are read. Zero
      // and negative values are ignored.
      if (const auto* i = window->if_int64(); i && *i > 0) n = static_cast<std::uint64_t>(*i);
      if (const auto* u = window->if_uint64(); u && *u > 0) n = *u;
      if (n && *n != static_cast<std::uint64_t>(default_window)) declaration["contextWindow"] = *n;
    }
    if (const auto* parallel = r->if_contains("supports_parallel_tool_calls");
        parallel && parallel->is_bool()) {
      declaration["supportsParallelToolCalls"] = parallel->get_bool();
    }
    if (const auto* modalities = r->if_contains("input_modalities"); modalities && modalities->is_array()) {
      json::array strings;
      for (const auto& m : modalities->get_array()) {
        if (m.is_string()) strings.push_back(m);
      }
      // Only a list that differs from the model's default is kept. Order counts: ["image", "text"]
      // differs from ["text", "image"] and is therefore recorded.
      if (!strings.empty() && strings != default_modalities(*slug))
        declaration["inputModalities"] = std::move(strings);
    }
    declarations.push_back(std::move(declaration));
  }
  // With no usable record the member is left out altogether, so `prepare_snapshot_model_catalog`
  // would pass such a snapshot's text through unchanged.
  if (!declarations.empty()) {
    json::object catalog;
    catalog["models"] = std::move(declarations);
    result["modelCatalog"] = std::move(catalog);
  }
  return json::value(std::move(result));
}

}  // namespace larkspan::codex_live
