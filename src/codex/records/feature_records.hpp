// The stage history records of Codex feature flags as the feature-annotation feed
// publishes them (snake_case keys are the feed's).
#pragma once

#include <optional>
#include <string>

#include "base/support/record.hpp"

namespace larkspan::codex_records {

/// One step in a feature flag's stage history.
struct FeatureStageChange {
  std::optional<std::string> at;
  std::optional<std::string> stage;
  bool operator==(const FeatureStageChange&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = FeatureStageChange;
    return define("FeatureStageChange", field("at", &S::at).defaulted(), field("stage", &S::stage).defaulted());
  }
};

}  // namespace larkspan::codex_records
