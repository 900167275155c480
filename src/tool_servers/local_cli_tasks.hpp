// What the local-CLI tool server needs of the local CLI tasks feature: its task store (submit,
// list, cancel, settings with the agents' detected state) and its tool definitions. The
// local-CLI feature fills this at start-up; until then the server lists no tools and every
// call fails as a store that cannot be opened. Holds no task state itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/support/record.hpp"

namespace larkspan::tool_servers::local_cli {

enum class CliKind { Claude, Kimi };
inline constexpr record::Spelling<CliKind> kCliKindSpellings[] = {{CliKind::Claude, "claude"},
                                                                  {CliKind::Kimi, "kimi"}};
constexpr std::span<const record::Spelling<CliKind>> record_spellings(CliKind) { return kCliKindSpellings; }

/// One text snapshot handed to the agent.
struct Source {
  std::string path;
  std::string content;

  static constexpr auto schema() {
    using namespace record;
    return define("Source", field("path", &Source::path), field("content", &Source::content)).deny_unknown();
  }
};

/// The arguments of `local_cli_start`.
struct Start {
  std::string request_id;
  CliKind cli = CliKind::Claude;
  std::string objective;
  std::vector<Source> files;

  static constexpr auto schema() {
    using namespace record;
    return define("Start", field("requestId", &Start::request_id), field("cli", &Start::cli),
                  field("objective", &Start::objective), field("files", &Start::files).defaulted())
        .deny_unknown();
  }
};

/// A failure of the store: a refusal code ("unknown_task", "cli_disabled", ...) or an error text.
using StoreResult = std::expected<boost::json::value, std::string>;

/// The process-wide task store of the local CLI tasks feature.
class TaskStore {
 public:
  virtual ~TaskStore() = default;
  /// Validates and starts a task; the new task record (`LocalCliTask`) or a refusal code.
  virtual boost::asio::awaitable<StoreResult> submit_task(Start start) = 0;
  /// Cancels the task with this id; its record, or "unknown_task".
  virtual StoreResult cancel_task(const std::string& id) = 0;
  /// Current and finished task records.
  virtual std::vector<boost::json::value> list_tasks() = 0;
  /// The local CLI settings with each agent's detected state.
  virtual boost::asio::awaitable<StoreResult> settings_with_status() = 0;
};

/// The feature's operations, as start-up hands them over.
struct LocalCliTasks {
  /// The store, or the error met while setting it up.
  std::function<std::expected<std::shared_ptr<TaskStore>, std::string>()> store;
  /// The advertised tool definitions.
  std::function<boost::json::array()> tool_definitions;
};

/// Installs the feature's operations (start-up, once).
void install(LocalCliTasks tasks);
/// The installed operations (empty ones before `install`).
LocalCliTasks installed();

}  // namespace larkspan::tool_servers::local_cli
