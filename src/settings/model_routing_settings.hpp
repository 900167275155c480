// Model-routing records kept in the settings: per connection (provider id) the
// fetched and edited model list, each model's capabilities and dialects.
// Owned by the settings store; the model-routing feature gives the values meaning.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/support/app_error.hpp"
#include "base/support/record.hpp"

namespace larkspan::settings {

/// The API dialect used to reach a model.
enum class ModelDialect { Auto, Responses, Anthropic, Chat };
inline constexpr record::Spelling<ModelDialect> kModelDialectSpellings[] = {
    {ModelDialect::Auto, "auto"},
    {ModelDialect::Responses, "responses"},
    {ModelDialect::Anthropic, "anthropic"},
    {ModelDialect::Chat, "chat"},
};
constexpr std::span<const record::Spelling<ModelDialect>> record_spellings(ModelDialect) {
  return kModelDialectSpellings;
}

/// Where a model's capability record came from.
enum class CapabilitySource { ModelsDev, Manual, Unknown };
inline constexpr record::Spelling<CapabilitySource> kCapabilitySourceSpellings[] = {
    {CapabilitySource::ModelsDev, "modelsDev"},
    {CapabilitySource::Manual, "manual"},
    {CapabilitySource::Unknown, "unknown"},
};
constexpr std::span<const record::Spelling<CapabilitySource>> record_spellings(CapabilitySource) {
  return kCapabilitySourceSpellings;
}

/// What a model can do; every key is written, null when not known.
struct ModelCapabilities {
  std::optional<bool> reasoning;
  std::vector<std::string> reasoning_efforts;
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<bool> image_input;
  std::optional<bool> tool_call;

  friend bool operator==(const ModelCapabilities&, const ModelCapabilities&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = ModelCapabilities;
    return define("ModelCapabilities", field("reasoning", &S::reasoning).write_null(),
                  field("reasoningEfforts", &S::reasoning_efforts).null_as_default(),
                  field("contextWindow", &S::context_window).write_null(),
                  field("maxOutputTokens", &S::max_output_tokens).write_null(),
                  field("imageInput", &S::image_input).write_null(),
                  field("toolCall", &S::tool_call).write_null())
        .defaulted();
  }
};

/// When and why the proxy learned a model's dialect from the upstream's answers.
struct LearnedDialect {
  std::string at;
  std::string reason;

  friend bool operator==(const LearnedDialect&, const LearnedDialect&) = default;

  static constexpr auto schema() {
    using namespace record;
    return define("LearnedDialect", field("at", &LearnedDialect::at),
                  field("reason", &LearnedDialect::reason));
  }
};

/// One model of a routed connection.
struct ModelEntry {
  std::string id;
  std::optional<std::string> display_name;
  std::optional<std::string> owned_by;
  bool exposed = false;
  bool picker_hidden = false;
  ModelCapabilities capabilities;
  CapabilitySource capability_source = CapabilitySource::Unknown;
  ModelDialect upstream_dialect = ModelDialect::Auto;
  std::vector<std::string> supported_endpoint_types;
  std::optional<LearnedDialect> dialect_learned;
  std::optional<ModelDialect> server_dialect;

  friend bool operator==(const ModelEntry&, const ModelEntry&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = ModelEntry;
    return define(
        "ModelEntry", field("id", &S::id), field("displayName", &S::display_name).defaulted().write_null(),
        field("ownedBy", &S::owned_by).defaulted().write_null(), field("exposed", &S::exposed).defaulted(),
        field("pickerHidden", &S::picker_hidden).defaulted(),
        field("capabilities", &S::capabilities).defaulted(),
        field("capabilitySource", &S::capability_source).defaulted(),
        field("upstreamDialect", &S::upstream_dialect).defaulted(),
        field("supportedEndpointTypes", &S::supported_endpoint_types)
            .defaulted()
            .null_as_default()
            .omit_empty(),
        field("dialectLearned", &S::dialect_learned).defaulted(),
        field("serverDialect", &S::server_dialect).defaulted());
  }
};

/// The model list of one connection and when it was fetched.
struct ConnectionModelRouting {
  std::vector<ModelEntry> models;
  std::optional<std::string> fetched_at;

  friend bool operator==(const ConnectionModelRouting&, const ConnectionModelRouting&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = ConnectionModelRouting;
    return define("ConnectionModelRouting", field("models", &S::models),
                  field("fetchedAt", &S::fetched_at).write_null())
        .defaulted();
  }
};

/// Connection key (provider id) -> its routed models, in ascending key order.
struct ModelRoutingSettings {
  std::map<std::string, ConnectionModelRouting> connections;

  friend bool operator==(const ModelRoutingSettings&, const ModelRoutingSettings&) = default;

  static constexpr auto schema() {
    using namespace record;
    return define("ModelRoutingSettings", field("connections", &ModelRoutingSettings::connections))
        .defaulted();
  }
};

/// Where the model catalogue comes from and how long a fetched copy stays fresh.
std::string default_model_catalog_source();
std::string default_model_catalog_url();

struct ModelCatalogSourceSettings {
  std::string source = default_model_catalog_source();
  std::uint32_t refresh_hours = 12;
  std::string mirror_url = default_model_catalog_url();

  friend bool operator==(const ModelCatalogSourceSettings&, const ModelCatalogSourceSettings&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = ModelCatalogSourceSettings;
    return define("ModelCatalogSourceSettings", field("source", &S::source),
                  field("refreshHours", &S::refresh_hours), field("mirrorUrl", &S::mirror_url))
        .defaulted();
  }
};

/// Where official requests and the official catalogue go (the ChatGPT back end)
/// and where the public model catalogue is downloaded from, each an origin
/// ("scheme://host[:port]"), with optional extra trust anchors (a PEM file) for
/// the catalogue and model-facts downloads. Absent from the settings until set.
std::string default_chatgpt_origin();
std::string default_models_dev_origin();

struct CatalogHostsSettings {
  std::string chatgpt_origin = default_chatgpt_origin();
  std::string models_dev_origin = default_models_dev_origin();
  std::optional<std::string> extra_ca_file;

  friend bool operator==(const CatalogHostsSettings&, const CatalogHostsSettings&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = CatalogHostsSettings;
    return define("CatalogHostsSettings", field("chatgptOrigin", &S::chatgpt_origin),
                  field("modelsDevOrigin", &S::models_dev_origin), field("extraCaFile", &S::extra_ca_file))
        .defaulted();
  }
};

/// The record checked and normalised: each origin must be an https origin (http
/// only on a loopback host) without user info, path, query or fragment, and is
/// kept as "scheme://host[:port]"; a blank `extraCaFile` becomes absent, any other
/// must be an absolute path. A value that fails is refused with a text naming the
/// key and the value.
AppResult<CatalogHostsSettings> validate_catalog_hosts(CatalogHostsSettings settings);

/// `source` "official" or "mirror"; `refreshHours` 1 to 168 (0 -> 12); `mirrorUrl`
/// kept only when it is an HTTPS address (or HTTP on a loopback host) without
/// credentials, else the default mirror address. Cannot fail.
ModelCatalogSourceSettings normalize_model_catalog_source(ModelCatalogSourceSettings settings);

}  // namespace larkspan::settings
