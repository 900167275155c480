// The three Codex preference groups kept in the settings (desktop preferences,
// runtime policy, feature flags): a switch and a map of values in ascending key order.
#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <string>

#include "base/support/record.hpp"

namespace larkspan::settings {

/// One group of Codex settings the program manages. `Tag` only tells the three
/// record types (and their names in reader errors) apart.
template <typename Tag>
struct CodexPrefMap {
  bool enabled = false;
  std::map<std::string, boost::json::value>
      values;  // byte order of keys; a repeated key keeps the later value

  friend bool operator==(const CodexPrefMap&, const CodexPrefMap&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = CodexPrefMap;
    return define(Tag::name, field("enabled", &S::enabled), field("values", &S::values)).defaulted();
  }
};

struct DesktopPrefsTag {
  static constexpr std::string_view name = "CodexDesktopPrefsSettings";
};
struct RuntimePolicyTag {
  static constexpr std::string_view name = "CodexRuntimePolicySettings";
};
struct FeatureFlagsTag {
  static constexpr std::string_view name = "CodexFeatureFlagsSettings";
};

using CodexDesktopPrefsSettings = CodexPrefMap<DesktopPrefsTag>;
using CodexRuntimePolicySettings = CodexPrefMap<RuntimePolicyTag>;
using CodexFeatureFlagsSettings = CodexPrefMap<FeatureFlagsTag>;

/// The built-in desktop preferences used while the settings hold none.
CodexDesktopPrefsSettings default_codex_desktop_prefs();

}  // namespace larkspan::settings
