// The command bridge: the headless stand-in for the window's command channel
// and the single-instance channel. A Unix-domain socket in the shell's
// configuration folder (folder 0700, socket 0600) that accepts only peers of
// the same user (checked with SO_PEERCRED). One JSON object per line:
//   {"type":"invoke","command":NAME,"payload":TEXT} -> {"ok":true,"result":V} | {"ok":false,"error":V}
//   {"type":"events"} -> {"ok":true}, then {"event":NAME,"payload":V} per pushed event
//   {"type":"second-instance","args":[...],"cwd":TEXT} -> {"ok":true} | {"ok":false,"error":TEXT}
//   (refused once the instance's exit has begun)
// A command still unanswered when the bridge stops (at the exit's end) is answered
// "stopped: the program is exiting". Never runs a command itself: invocations go to the dispatcher's caller.
// Runs on a thread of its own.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/support/app_error.hpp"
#include "commands/command_table.hpp"

namespace larkspan::app {

/// Longest request line accepted (command payloads carry audio and images).
inline constexpr std::size_t kMaxBridgeLine = 64 * 1024 * 1024;
/// A connection that has not sent its whole request line yet is idle: it has this
/// long to send it, and at most this many are idle at once (a new one closes the
/// oldest).
inline constexpr std::chrono::seconds kBridgeRequestLineTime{30};
inline constexpr std::size_t kMaxIdleBridgeConnections = 32;
/// The refusal of a second launch by an instance whose exit has begun.
inline constexpr std::string_view kExitingText = "Larkspan is exiting";

/// The connections the bridge serves at once, from its share of the open-file limit: places
/// for requests (commands, second launches, connections still sending their line) and, apart
/// from them, for `events` subscribers, so that subscribers never take the place a command or
/// a second launch needs. A request past its bound waits in the socket's backlog for a place
/// (an idle connection makes way for it); a subscriber past its bound is refused.
struct BridgeBounds {
  std::size_t requests = 0;
  std::size_t subscribers = 0;
};
/// The bounds of a bridge whose share is `connections` connections: half of them (at least
/// one) for subscribers, the rest (at least one) for requests.
BridgeBounds bridge_bounds_for(std::size_t connections);
/// The same under the open-file limit in force.
BridgeBounds bridge_bounds();
/// The refusal of a subscriber past the bound: "command bridge: at most {bound} event
/// subscribers at once".
std::string subscribers_full_text(std::size_t bound);

struct BridgeCallbacks {
  /// Delivers one invocation (the shell posts it to the main thread). An
  /// unknown name is answered by the bridge with "Command {} not found".
  std::function<bool(commands::Invocation)> invoke;
  /// A second launch of the program: its arguments, its working folder and the answer, given
  /// once the launch was taken (true) or refused (false: the exit was requested first, and the
  /// launch waits for this instance to end). The launch is answered only then.
  std::function<void(std::vector<std::string> args, std::string cwd, std::function<void(bool)> taken)>
      second_instance;
};

/// Parses a command payload strictly: one JSON object; a key repeated within
/// one object is refused. The error is the reader's text.
AppResult<boost::json::value> parse_command_payload(std::string_view text);

class CommandBridge {
 public:
  /// Listens on `socket_path` (a stale socket file is replaced; the caller
  /// holds the single-instance lock). Runs on a thread of its own until dropped.
  static AppResult<std::unique_ptr<CommandBridge>> start(const std::filesystem::path& socket_path,
                                                         BridgeCallbacks callbacks);
  ~CommandBridge();
  CommandBridge(const CommandBridge&) = delete;
  CommandBridge& operator=(const CommandBridge&) = delete;

  /// Stops accepting, ends the event streams and removes the socket file.
  void stop();

  struct Impl;

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  explicit CommandBridge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<WorkGuard> work_;
  std::thread thread_;
  std::shared_ptr<Impl> impl_;
};

/// The socket path inside the shell's configuration folder.
std::filesystem::path bridge_socket_path();
/// The single-instance lock file beside it.
std::filesystem::path instance_lock_path();

}  // namespace larkspan::app
