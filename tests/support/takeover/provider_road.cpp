#include "support/takeover/provider_road.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>

#include "base/runtime/runtime.hpp"
#include "codex/cli/codex_cli.hpp"
#include "database/dao/providers.hpp"
#include "net/http_client/http_client.hpp"
#include "support/codex_run.hpp"

namespace larkspan::testing {

using namespace std::chrono_literals;

std::string connect_provider(MainRoadFixture& road, const MockUpstream& mock,
                             const ProviderConnection& connection) {
  road.takeover.save_connection(connection.name, mock.base_url() + "/v1", connection.key,
                                connection.api_format, connection.model);
  if (connection.adjust) {
    auto& db = *road.takeover.db();
    auto id = database::dao::providers::get_current_provider_id(db, "codex");
    EXPECT_TRUE(id && *id);
    if (id && *id) {
      auto stored = database::dao::providers::get_provider_by_id(db, **id, "codex");
      EXPECT_TRUE(stored && *stored);
      if (stored && *stored) {
        app_config::Provider provider = **stored;
        connection.adjust(provider);
        EXPECT_TRUE(database::dao::providers::save_provider(db, "codex", provider));
      }
    }
  }
  road.take_over();
  return road.route_url();
}

RoadAnswer post_responses(const std::string& route_url, std::string body, std::string_view session) {
  http_client::Request request;
  request.method = "POST";
  request.url = route_url + "/responses";
  request.headers.append("content-type", "application/json");
  if (!session.empty()) request.headers.append("session_id", std::string(session));
  request.body = std::move(body);
  request.total_timeout = 30s;
  return send_for_answer(std::move(request));
}

RoadAnswer post_turn(const std::string& route_url, std::string body, const std::string& thread) {
  http_client::Request request;
  request.method = "POST";
  request.url = route_url + "/responses";
  request.headers.append("content-type", "application/json");
  request.headers.append("x-codex-thread-id", thread);
  request.headers.append("x-codex-turn-id", "turn-1");
  request.body = std::move(body);
  request.total_timeout = 30s;
  return send_for_answer(std::move(request));
}

bool turn_cost_announced(const EventRecorder& events, std::string_view thread) {
  for (const auto& e : events.named("turn-cost"))
    if (const auto* id = e.payload.as_object().if_contains("threadId");
        id && id->is_string() && id->get_string() == thread)
      return true;
  return false;
}

RoadAnswer send_for_answer(http_client::Request request) {
  auto client = http_client::Client::build({});
  EXPECT_TRUE(client);
  if (!client) return {};
  auto future = boost::asio::co_spawn(
      runtime::executor(),
      [client = *client, request = std::move(request)]() mutable -> boost::asio::awaitable<RoadAnswer> {
        RoadAnswer answer;
        auto response = co_await client.send(std::move(request));
        if (!response) co_return answer;
        answer.status = response->status();
        auto all = co_await response->read_all(1 << 24);
        if (all) answer.body = std::move(*all);
        co_return answer;
      },
      boost::asio::use_future);
  return future.get();
}

std::expected<codex_cli::CodexCommandOutput, codex_cli::CommandError> run_codex_exec(
    MainRoadFixture& road, std::vector<std::string> args, const std::filesystem::path& codex) {
  args.insert(args.begin(), {"exec", "--skip-git-repo-check"});
  return run_codex(codex, road.takeover.codex_home().parent_path(), std::move(args));
}

}  // namespace larkspan::testing
