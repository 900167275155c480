// The team-memory citation report as the workspace sync round sees it: the memory feature
// installs a reporter at start-up that builds the next batch and settles it once the
// service has answered. Until one is installed the round has nothing to report. Never
// talks to the service itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace larkspan::database {
class Database;
}

namespace larkspan::commands::citation_reporter {

/// One batch ready to send: its id, how many entries it carries, and the JSON body.
struct ReadyBatch {
  std::string batch_id;
  std::size_t entries = 0;
  std::string body;
};

struct Reporter {
  /// The batch to send now, nothing when there is nothing to report, or the failure text.
  std::function<std::expected<std::optional<ReadyBatch>, std::string>(
      const database::Database& db, const std::filesystem::path& data_dir,
      const std::filesystem::path& codex_home, std::int64_t now_ms)>
      build;
  /// Settles the batch with this id: the service took it or refused it for good.
  std::function<std::expected<void, std::string>(const std::filesystem::path& data_dir,
                                                 const std::string& batch_id, std::int64_t now_ms)>
      settle;
};

/// Installed once by the memory feature at start-up (tests install their own).
void set_reporter(Reporter reporter);
/// The installed reporter; both members empty when none is.
Reporter reporter();

}  // namespace larkspan::commands::citation_reporter
