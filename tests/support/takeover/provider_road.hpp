// One provider of a given API format in front of the mock upstream, taken over
// for Codex through the real proxy; and the two ways the road is driven: a
// Responses request posted to the route, and a real `codex exec` run.
// Shared by the Chat and Anthropic end-to-end and Codex CLI tests.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/event_bus.hpp"
#include "codex/cli/run_command.hpp"
#include "net/http_client/http_client.hpp"
#include "settings/app_config/provider.hpp"
#include "support/mock_upstream.hpp"
#include "support/takeover/main_road_fixture.hpp"

namespace larkspan::testing {

/// The connection to save: the mock's base URL gets "/v1".
struct ProviderConnection {
  std::string name;
  std::string api_format;  // "openai_chat", "anthropic", ...
  std::string key;
  std::string model = "gpt-test";
  /// A change to the stored provider before the takeover (none: stored as saved).
  std::function<void(app_config::Provider&)> adjust{};
};

/// Saves the connection as the current Codex provider, turns the takeover on
/// and returns the route URL Codex is configured with.
std::string connect_provider(MainRoadFixture& road, const MockUpstream& mock,
                             const ProviderConnection& connection);

/// The proxy's reply to one posted request.
struct RoadAnswer {
  int status = 0;
  std::string body;
};

/// Sends `request` and reads the whole answer (status 0: no answer).
RoadAnswer send_for_answer(http_client::Request request);

/// POSTs a Responses body to the route ("session_id" header when given).
RoadAnswer post_responses(const std::string& route_url, std::string body, std::string_view session = "");

/// POSTs a streamed user turn of thread `thread` (turn "turn-1") to the route.
RoadAnswer post_turn(const std::string& route_url, std::string body, const std::string& thread);

/// True once "turn-cost" was sent for thread `thread`.
bool turn_cost_announced(const EventRecorder& events, std::string_view thread);

/// Runs `codex exec --skip-git-repo-check <args...>` against the taken-over
/// Codex home and collects its output (120 s at most).
std::expected<codex_cli::CodexCommandOutput, codex_cli::CommandError> run_codex_exec(
    MainRoadFixture& road, std::vector<std::string> args, const std::filesystem::path& codex);

}  // namespace larkspan::testing
