// Codex's own feature-flag list ("codex features list") with the flags in force, the enterprise
// locks and the config.toml path: the status the feature-flag page shows. A successful list is
// reused for 60 seconds; every problem is reported inside the status, never as a failure.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/record.hpp"

namespace larkspan::compat {

/// One line of Codex's list.
struct CodexFeatureEntry {
  std::string name;
  std::string stage;
  bool enabled = false;
  bool operator==(const CodexFeatureEntry&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = CodexFeatureEntry;
    return define("CodexFeatureEntry", field("name", &S::name), field("stage", &S::stage),
                  field("enabled", &S::enabled));
  }
};

/// The feature-flag status.
struct CodexFeatureFlagsStatus {
  std::vector<CodexFeatureEntry> flags;
  std::optional<std::string> list_error;
  std::map<std::string, bool> live_values;
  std::map<std::string, bool> locks;
  std::string config_path;

  static constexpr auto schema() {
    using namespace record;
    using S = CodexFeatureFlagsStatus;
    return define("CodexFeatureFlagsStatus", field("flags", &S::flags), field("listError", &S::list_error),
                  field("liveValues", &S::live_values), field("locks", &S::locks),
                  field("configPath", &S::config_path));
  }
};

/// Lines of "name stage words... true|false"; anything else is skipped.
std::vector<CodexFeatureEntry> parse_features_list(std::string_view output);
/// "读取 Codex 功能失败，codex 退出码不为零。\n<path>" and, when given, "\n<detail>".
std::string list_failed_message(std::string_view path, std::string_view detail);

/// The last successful list and when it was taken.
class FeatureListCache {
 public:
  /// The list when it was taken no more than 59 whole seconds ago.
  std::optional<std::vector<CodexFeatureEntry>> fresh() const;
  void store(std::vector<CodexFeatureEntry> list);

 private:
  mutable std::mutex mutex_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::vector<CodexFeatureEntry>>> slot_;
};

/// The process-wide list cache.
FeatureListCache& feature_list_cache();

/// Builds the status: Codex's list (cached, or found and run with an 8 s limit), the flags
/// in force, the locks and the path. Blocking: run it on the blocking pool.
CodexFeatureFlagsStatus feature_flags_status(FeatureListCache& cache);

}  // namespace larkspan::compat
