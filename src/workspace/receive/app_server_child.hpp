// The workspace's own Codex app-server child ("app-server --stdio"): started and
// initialized, one JSON-RPC request at a time over its standard input and output, the
// turns it reports completed kept until asked for, the last lines of its error output
// kept for error texts. Owned by one caller (the import of a sync round, one launch run)
// and used from one thread; every call blocks, so async callers run it on the blocking
// pool. Never grants anything the app-server asks for: its requests are refused. One line of
// its output or of its error output has the shared client's bound: past it the child is
// ended with its group and counts as exited. The program's exit cuts every wait at once and
// ends the child: a request or a turn wait then fails with `kExitCutText`.
#pragma once

#include <sys/types.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/runtime/exit_signal.hpp"
#include "base/support/unique_fd.hpp"
#include "codex/cli/child_process.hpp"
#include "codex/cli/run_command.hpp"

namespace larkspan::workspace::receive {

template <typename T>
using ChildResult = std::expected<T, std::string>;

/// Lines of the child's error output kept, and the characters kept of each.
inline constexpr std::size_t kErrorTailLines = 8;
inline constexpr std::size_t kErrorLineChars = 300;
/// How long a request waits for its response.
inline constexpr std::chrono::seconds kRequestLimit{30};
/// The error of a request or wait that the program's exit cut short.
inline constexpr std::string_view kExitCutText = "app-server stopped: the program is exiting";

/// The last lines of the child's error output, shared with its collector thread.
struct ErrorTail {
  std::mutex mutex;
  std::deque<std::string> lines;
  // The child's process group until the owner reaps it: the collector ends the group past
  // the line bound, and never after the reap (the id may by then be another program's).
  pid_t group = -1;
};

class AppServerChild {
 public:
  AppServerChild(codex_cli::ChildProcess process, UniqueFd input, UniqueFd output, UniqueFd error);
  /// Kills the process group when `stop_app_server` did not run, and releases everything.
  ~AppServerChild();
  AppServerChild(const AppServerChild&) = delete;
  AppServerChild& operator=(const AppServerChild&) = delete;

  /// Sends one request and waits at most `limit` for its response: its `result` (null
  /// when it has none), or the error text.
  ChildResult<boost::json::value> request(std::string_view method, boost::json::value params,
                                          std::chrono::milliseconds limit = kRequestLimit);
  /// Writes a notification made of its method alone.
  ChildResult<void> notify(std::string_view method);
  /// Waits until the turn's "turn/completed" notification has arrived (or had arrived
  /// before) and hands over its turn object; nothing when the deadline passed first.
  ChildResult<std::optional<boost::json::object>> await_turn_completed(
      const std::string& turn_id, std::chrono::steady_clock::time_point deadline);
  /// Kills the process, waits for its end, and stops the collector.
  void stop();
  /// True once the program's exit has cut a wait of this child (and ended it).
  bool cut_by_exit() const { return cut_by_exit_; }

 private:
  enum class Read { Message, TimedOut, Exiting };
  /// The next JSON message (lines that are not JSON skipped), or a time-out.
  ChildResult<Read> next_message(boost::json::value& message,
                                 std::optional<std::chrono::steady_clock::time_point> deadline);
  ChildResult<void> write_message(const boost::json::object& message);
  /// Handles a message of the server; true when it was one.
  ChildResult<bool> answer_server_message(const boost::json::value& message);
  std::string exited_text();
  /// Ends the child's group and reaps it: a child past a bound counts as exited.
  void end_child();

  codex_cli::ChildProcess process_;
  UniqueFd input_;
  UniqueFd output_;
  std::string pending_;  // bytes read after the last complete line
  bool output_ended_ = false;
  std::shared_ptr<ErrorTail> tail_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::thread collector_;
  std::shared_ptr<std::promise<void>> collector_done_;
  std::shared_future<void> collector_finished_;
  std::uint64_t counter_ = 0;
  std::map<std::string, boost::json::object> completed_turns_;
  bool stopped_ = false;
  std::shared_ptr<const runtime::ExitSignal> exit_ = runtime::exit_signal();
  bool cut_by_exit_ = false;
};

/// Starts the tool with "app-server" and "--stdio" (`codex_app_server::spawn_app_server`, with
/// the outbound proxy step `egress_env`), initializes it ("larkspan" and this program's version,
/// experimental API on) and sends "initialized".
ChildResult<std::unique_ptr<AppServerChild>> spawn_app_server(const std::filesystem::path& tool,
                                                              const codex_cli::ChildEnvPreparer& egress_env,
                                                              const codex_cli::EnvList& environment = {});
/// Stops and releases the child.
void stop_app_server(std::unique_ptr<AppServerChild> child);

}  // namespace larkspan::workspace::receive
