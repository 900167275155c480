// The records of the maker's Codex feature-flag annotations as the feed publishes them
// (snake_case keys are the feed's): a flag's stage, documentation, earlier names, stage
// history and localized texts. The texts are carried unchanged, never interpreted.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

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
    return define("FeatureStageChange", field("at", &S::at).defaulted(),
                  field("stage", &S::stage).defaulted());
  }
};

/// The copy shown for an experimental feature.
struct FeatureExperimentalCopy {
  std::optional<std::string> name;
  std::optional<std::string> menu_description;
  bool operator==(const FeatureExperimentalCopy&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = FeatureExperimentalCopy;
    return define("FeatureExperimentalCopy", field("name", &S::name),
                  field("menu_description", &S::menu_description))
        .defaulted();
  }
};

/// When a flag appeared, was delisted and changed stage.
struct FeatureHistory {
  std::optional<std::string> first_seen;
  std::optional<std::string> delisted_after;
  std::vector<FeatureStageChange> stages;
  bool operator==(const FeatureHistory&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = FeatureHistory;
    return define("FeatureHistory", field("first_seen", &S::first_seen),
                  field("delisted_after", &S::delisted_after), field("stages", &S::stages).omit_empty())
        .defaulted();
  }
};

/// The texts of one locale.
struct FeatureAnnotationLocale {
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::optional<std::string> note;
  std::optional<std::string> risk;
  bool operator==(const FeatureAnnotationLocale&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = FeatureAnnotationLocale;
    return define("FeatureAnnotationLocale", field("title", &S::title), field("summary", &S::summary),
                  field("note", &S::note), field("risk", &S::risk))
        .defaulted();
  }
};

/// Another name of a flag and its localized texts.
struct FeatureAnnotation {
  std::optional<std::string> aka;
  std::map<std::string, FeatureAnnotationLocale> i18n;  // by locale key, byte order
  bool operator==(const FeatureAnnotation&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = FeatureAnnotation;
    return define("FeatureAnnotation", field("aka", &S::aka), field("i18n", &S::i18n).omit_empty())
        .defaulted();
  }
};

/// One annotated Codex feature flag.
struct RemoteFeatureFlag {
  std::string key;
  std::optional<std::string> stage;
  std::optional<std::string> doc;
  std::optional<FeatureExperimentalCopy> experimental;
  std::vector<std::string> legacy_aliases;
  std::optional<FeatureHistory> history;
  std::optional<FeatureAnnotation> annotation;
  bool operator==(const RemoteFeatureFlag&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = RemoteFeatureFlag;
    return define("RemoteFeatureFlag", field("key", &S::key), field("stage", &S::stage).defaulted(),
                  field("doc", &S::doc).defaulted(), field("experimental", &S::experimental).defaulted(),
                  field("legacy_aliases", &S::legacy_aliases).defaulted().omit_empty(),
                  field("history", &S::history).defaulted(), field("annotation", &S::annotation).defaulted());
  }
};

}  // namespace larkspan::codex_records
