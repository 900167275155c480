// One running Codex app-server child ("app-server --stdio") spoken to in JSON-RPC over
// its standard input and output. Many requests may be outstanding at once; replies are
// matched by numeric id; notifications go to subscribers. Requests block the calling
// thread (run them off the async runtime's threads); `boxed_request` defers one.
// The runtime never offers tools or approvals: server requests are refused (-32601). One
// message line and the input not yet written have bounds: past either the child is ended with
// its group and counts as disconnected.
#pragma once

#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "codex/app_server/app_server_start.hpp"
#include "codex/app_server/notification_channel.hpp"
#include "codex/app_server/sharing_error.hpp"
#include "codex/cli/child_process.hpp"
#include "codex/cli/run_command.hpp"

namespace larkspan::codex_app_server {

/// Time limit of the boxed requests (initialize among them).
inline constexpr std::chrono::seconds kBoxedRequestLimit{30};
/// The longest message line read from the child; a longer one ends the child (disconnected).
inline constexpr std::size_t kMostMessageBytes = 16u << 20;
/// The most bytes queued for the child's input and not yet written; a child that leaves more
/// unread (it floods requests and never reads its answers) is ended (disconnected).
inline constexpr std::size_t kMostUnsentBytes = 8u << 20;

namespace detail {
struct RuntimeShared;
}

/// Ends a started child with its group, from any thread; does nothing once the runtime's
/// owner has begun to reap the child.
using ChildEnder = std::function<void()>;
/// Told, as soon as the child runs (before the initialize exchange), how to end it.
using ChildStarted = std::function<void(ChildEnder end)>;

/// One running app-server child. Dropping it without `shutdown_runtime` kills the
/// child's process group.
class NativeRuntime {
 public:
  ~NativeRuntime();
  NativeRuntime(const NativeRuntime&) = delete;
  NativeRuntime& operator=(const NativeRuntime&) = delete;

  /// Sends a request and waits at most `limit` for its reply's result.
  NativeResult<boost::json::value> request(std::string_view method, boost::json::value params,
                                           std::chrono::milliseconds limit);

  /// `request`, whose wait also ends once `abandon` answers true (asked every `poll` while no
  /// reply is there): none then, and a reply that comes later is dropped.
  std::optional<NativeResult<boost::json::value>> request_unless(std::string_view method,
                                                                 boost::json::value params,
                                                                 std::chrono::milliseconds limit,
                                                                 const std::function<bool()>& abandon,
                                                                 std::chrono::milliseconds poll);

  /// A request with the 30-second limit that starts only when the future is waited on.
  std::future<NativeResult<boost::json::value>> boxed_request(std::string method, boost::json::value params);

  /// A receiver of every notification that arrives from now on.
  NotificationReceiver subscribe();

  /// True once the child's output has ended.
  bool disconnected() const;

  /// The child's process id (for diagnostics and tests).
  pid_t child_pid() const { return child_.pid(); }

 private:
  friend NativeResult<std::unique_ptr<NativeRuntime>> start_runtime(const std::filesystem::path&,
                                                                    const std::vector<OverrideEntry>&,
                                                                    const std::vector<EnvEntry>&,
                                                                    const codex_cli::ChildEnvPreparer&,
                                                                    const ChildStarted&);
  friend void shutdown_runtime(std::unique_ptr<NativeRuntime>);

  NativeRuntime(codex_cli::ChildProcess child, std::shared_ptr<detail::RuntimeShared> shared);
  void close_input();
  void stop_reader();

  codex_cli::ChildProcess child_;
  std::shared_ptr<detail::RuntimeShared> shared_;
  std::thread writer_;
  std::thread reader_;
};

/// Starts the child with the overrides and environment entries (`spawn_app_server`), reads
/// its output on a thread of its own, and completes the initialize exchange. `egress_env` puts
/// the outbound proxy variables of the OpenAI route on the child; its failure text (or its
/// absence) is the error and nothing starts. `started` learns how to end the child while the
/// exchange runs.
NativeResult<std::unique_ptr<NativeRuntime>> start_runtime(const std::filesystem::path& program,
                                                           const std::vector<OverrideEntry>& overrides,
                                                           const std::vector<EnvEntry>& environment,
                                                           const codex_cli::ChildEnvPreparer& egress_env,
                                                           const ChildStarted& started = {});

/// Closes the child's input, waits up to 1.2 s for it to leave, then kills its group
/// (by 2.2 s, again by 2.8 s), and stops the reader. Never reports anything.
void shutdown_runtime(std::unique_ptr<NativeRuntime> runtime);

/// The request (or server answer) `native::request` writes: one compact line.
std::string request_line(std::uint64_t id, std::string_view method, const boost::json::value& params);

/// ("features.plugins", false) and ("analytics.enabled", false).
std::vector<OverrideEntry> isolation_overrides();

}  // namespace larkspan::codex_app_server
