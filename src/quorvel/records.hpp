// The Quorvel judge's records and their JSON forms: the health record of one
// judge backend, the status view, the own-key view, an execution-model choice,
// the preview result, the stored execution pins' values and the workspace's
// channel list the judge reads. Plain values; every module of the judge uses them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/support/record.hpp"
#include "proxy/model_routing/task_routing.hpp"
#include "settings/feature_settings.hpp"

namespace larkspan::quorvel {

using proxy::task_routing::Scored;
using proxy::task_routing::TaskAssessment;

/// The transport that works for a judge backend.
enum class GatewayDialect { Native, Chat };
inline constexpr record::Spelling<GatewayDialect> kGatewayDialectSpellings[] = {
    {GatewayDialect::Native, "native"},
    {GatewayDialect::Chat, "chat"},
};
constexpr std::span<const record::Spelling<GatewayDialect>> record_spellings(GatewayDialect) {
  return kGatewayDialectSpellings;
}

/// The health record of one judge backend (kept in memory only).
struct QuorvelHealth {
  std::optional<GatewayDialect> transport;
  std::optional<std::int64_t> transport_learned_at;
  std::optional<std::int64_t> checked_at;
  std::optional<std::int64_t> last_ok_at;
  std::uint32_t consecutive_failures = 0;
  std::optional<std::int64_t> paused_until;
  std::optional<std::string> last_error;
  std::optional<bool> supports_score;
  std::optional<bool> supports_choice;

  friend bool operator==(const QuorvelHealth&, const QuorvelHealth&) = default;
  static constexpr auto schema() {
    using namespace record;
    using S = QuorvelHealth;
    return define(
        "QuorvelHealth", field("transport", &S::transport).write_null(),
        field("transportLearnedAt", &S::transport_learned_at).write_null(),
        field("checkedAt", &S::checked_at).write_null(), field("lastOkAt", &S::last_ok_at).write_null(),
        field("consecutiveFailures", &S::consecutive_failures),
        field("pausedUntil", &S::paused_until).write_null(), field("lastError", &S::last_error).write_null(),
        field("supportsScore", &S::supports_score).write_null(),
        field("supportsChoice", &S::supports_choice).write_null());
  }
};

/// The own-key settings as the status shows them; never the key itself.
struct QuorvelOfficialView {
  bool configured = false;
  std::string base_url;
  std::string model;
  std::optional<std::string> key_hint;

  static constexpr auto schema() {
    using namespace record;
    using S = QuorvelOfficialView;
    return define("QuorvelOfficialView", field("configured", &S::configured), field("baseUrl", &S::base_url),
                  field("model", &S::model), field("keyHint", &S::key_hint).write_null());
  }
};

/// The status view of the judge.
struct QuorvelStatus {
  settings::QuorvelSettings settings;
  std::optional<std::string> detected_model;
  bool available = false;
  std::optional<std::string> backend;
  bool managed_connection = false;
  QuorvelOfficialView official;
  bool route_active = false;
  std::vector<std::string> candidates;
  std::string picker_slug = "quorvel-auto";
  QuorvelHealth health;

  static constexpr auto schema() {
    using namespace record;
    using S = QuorvelStatus;
    return define("QuorvelStatus", field("settings", &S::settings),
                  field("detectedModel", &S::detected_model).write_null(), field("available", &S::available),
                  field("backend", &S::backend).write_null(),
                  field("managedConnection", &S::managed_connection), field("official", &S::official),
                  field("routeActive", &S::route_active), field("candidates", &S::candidates),
                  field("pickerSlug", &S::picker_slug), field("health", &S::health));
  }
};

/// An execution-model choice.
struct ModelSelection {
  std::string model;
  std::optional<double> probability;
  std::string reason;
  std::optional<std::string> effort;

  friend bool operator==(const ModelSelection&, const ModelSelection&) = default;
  static constexpr auto schema() {
    using namespace record;
    using S = ModelSelection;
    return define("ModelSelection", field("model", &S::model),
                  field("probability", &S::probability).write_null(), field("reason", &S::reason),
                  field("effort", &S::effort).write_null());
  }
};

/// The result of the preview command.
struct QuorvelPreview {
  ModelSelection selection;
  std::uint64_t elapsed_ms = 0;

  static constexpr auto schema() {
    using namespace record;
    using S = QuorvelPreview;
    return define("QuorvelPreview", field("selection", &S::selection), field("elapsedMs", &S::elapsed_ms));
  }
};

/// One channel or decision service of the workspace.
struct StoredChannel {
  std::string id;
  std::string name;
  std::string base_url;
  std::string api_key;  // a secret
  std::string model;
  std::string api_format;
  bool active = false;
  bool primary = false;

  static constexpr auto schema() {
    using namespace record;
    using S = StoredChannel;
    return define("StoredChannel", field("id", &S::id), field("name", &S::name),
                  field("baseUrl", &S::base_url), field("apiKey", &S::api_key), field("model", &S::model),
                  field("apiFormat", &S::api_format), field("active", &S::active),
                  field("primary", &S::primary));
  }
};

/// `workspace-channels.json`, written by workspace apply and only read here.
struct StoredChannels {
  std::vector<StoredChannel> channels;
  std::vector<StoredChannel> decision_services;

  static constexpr auto schema() {
    using namespace record;
    using S = StoredChannels;
    return define("StoredChannels", field("channels", &S::channels),
                  field("decisionServices", &S::decision_services).defaulted());
  }
};

}  // namespace larkspan::quorvel
