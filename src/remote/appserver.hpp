// The bridge between one remote session and its Codex app-server child: starting
// "codex app-server --stdio" with the relay route's proxy variables, writing one
// JSON-RPC message per line within a time limit, reading the child's lines as JSON,
// the clean-up of a discarded session and the session's display name. Called by
// the relay connection only; the child dies with its handle.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "codex/cli/child_process.hpp"
#include "remote/relay.hpp"
#include "remote/session.hpp"

namespace larkspan::remote::appserver {

using Descriptor = boost::asio::posix::stream_descriptor;

/// A started child before its pipes join the event loop.
struct SpawnedChild {
  std::unique_ptr<codex_cli::ChildProcess> process;
  codex_cli::UniqueFd input;
  codex_cli::UniqueFd output;
};

/// Resolves the tool, applies the proxy variables and spawns the child (blocking).
std::expected<SpawnedChild, std::string> spawn_app_server(const relay::CodexLocator& locator,
                                                          const std::filesystem::path& cli_at_start);

/// The running child of a session entry.
struct AppServerChild {
  std::unique_ptr<codex_cli::ChildProcess> process;
  std::shared_ptr<Descriptor> input;
  std::uint64_t generation = 0;
};

/// Writes the message as one compact line and a line feed within `limit`.
boost::asio::awaitable<std::expected<void, std::string>> write_line(Descriptor& input,
                                                                    const boost::json::value& message,
                                                                    std::chrono::milliseconds limit);

/// Most bytes of one child output line.
inline constexpr std::size_t kMaxLineBytes = 64u << 20;

/// Reads the child's lines until the end, an error, invalid UTF-8 or `sink`
/// returning false; lines that are not JSON are skipped.
boost::asio::awaitable<void> run(std::shared_ptr<Descriptor> output,
                                 std::function<boost::asio::awaitable<bool>(boost::json::value)> sink);

/// Kills a discarded session's child, waits for it and deletes its attachment folder (blocking pool, not
/// awaited).
void session_cleanup(const relay::ClientId& client, std::unique_ptr<AppServerChild> child);

/// The client's name from its hello, or "未命名浏览器".
std::string client_display_name(const session::RemoteSession& session);

/// The app-server failure notice sent before the session is discarded.
boost::json::value app_server_fault();

}  // namespace larkspan::remote::appserver
