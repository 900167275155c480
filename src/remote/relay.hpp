// The host's side of the relay: the WebSocket URL and opening handshake, one
// connection's event loop over the session table (sessions, app-server children,
// host-method replies, idle sweep, heartbeat), the errors that end a connection and
// the context one host start shares between its connections. Runs on the shared
// runtime; never blocks its thread (child starts and file work go to the blocking pool).
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "remote/crypto.hpp"
#include "remote/relay_status.hpp"

namespace larkspan::remote::relay {

/// The connection's clocks: production values, shortened in tests.
struct RelayTimings {
  std::chrono::milliseconds tick{std::chrono::seconds(60)};
  std::chrono::milliseconds silence_limit{std::chrono::seconds(180)};
  std::chrono::milliseconds idle_limit{std::chrono::hours(12)};
  /// How long a session may stay half-open (its handshake not finished).
  std::chrono::milliseconds handshake_limit{std::chrono::seconds(30)};
  /// How long a message may stay in pieces before its session is ended.
  std::chrono::milliseconds partial_message_limit{std::chrono::seconds(120)};
  std::chrono::milliseconds connect_limit{std::chrono::seconds(20)};
  std::chrono::milliseconds write_limit{std::chrono::seconds(10)};
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
};

/// Most session entries of one connection, and most running app-server children. Half-open
/// sessions (handshake not finished) have a smaller quota of their own: a newcomer pushes the
/// oldest of them out, so strangers' hellos never keep a paired client out.
inline constexpr std::size_t kMaxSessions = 64;
inline constexpr std::size_t kMaxHalfOpenSessions = 16;
/// Most bytes of partial messages that the sessions of one connection hold at once.
inline constexpr std::uint64_t kReassemblyBudgetBytes = 128ull << 20;
inline constexpr std::size_t kMaxAppServers = 8;

/// Finds the Codex command-line tool for a session's app-server (blocking).
using CodexLocator = std::function<std::expected<std::filesystem::path, std::string>()>;

struct RelayHostContext {
  std::string endpoint;
  std::filesystem::path codex_cli;
  std::filesystem::path codex_home;
  crypto::SecretBytes pairing_secret;
  std::string room_id;
  crypto::SecretText relay_authenticator;
  crypto::SecretBytes pre_shared_key;
  std::shared_ptr<RelayStatus> status;
  CodexLocator codex_locator;
  RelayTimings timings;
};

struct HostContextInputs {
  std::string endpoint;
  std::filesystem::path codex_cli;
  std::filesystem::path codex_home;
  crypto::SecretBytes pairing_secret;
};
std::shared_ptr<RelayHostContext> build_host_context(HostContextInputs inputs);

struct RelayError {
  enum class Kind { InvalidUrl, Connect, Rejected, Disconnected, KeyInUseElsewhere };
  Kind kind = Kind::Connect;
  std::string text;
  std::string display() const;
  bool stops() const { return kind == Kind::Rejected || kind == Kind::KeyInUseElsewhere; }
};
/// A normal end, or the error that ended the connection.
using RelayOutcome = std::expected<void, RelayError>;

std::expected<std::string, RelayError> relay_ws_url(std::string_view endpoint, std::string_view room_id);
RelayError classify_relay_error(unsigned status, std::string_view body);

/// Stop request shared by a host's reconnect task and its current connection.
class StopToken {
 public:
  bool stopped() const { return stopped_.load(); }
  /// Marks the task stopped and wakes whatever it waits on.
  void stop();
  /// Called once on stop (the loop registers the wake-up of its current wait).
  void on_stop(std::function<void()> wake);

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::function<void()> wake_;
};

/// One connection from the connect attempt to its end.
boost::asio::awaitable<RelayOutcome> run_relay_connection(std::shared_ptr<RelayHostContext> context,
                                                          std::shared_ptr<StopToken> stop);

/// The reconnect task of one host start.
boost::asio::awaitable<void> reconnect_loop(std::shared_ptr<RelayHostContext> context,
                                            std::shared_ptr<StopToken> stop);

/// The next app-server generation (process-wide, the first is 1).
std::uint64_t next_generation();

}  // namespace larkspan::remote::relay
