#include "quorvel/self_check.hpp"

#include <boost/json.hpp>

#include "base/runtime/blocking.hpp"
#include "base/support/text_utf8_sequence.hpp"
#include "quorvel/availability.hpp"
#include "quorvel/client.hpp"
#include "quorvel/connection.hpp"
#include "quorvel/status.hpp"

namespace larkspan::quorvel {

namespace {

constexpr std::string_view kState =
    "Larkspan is checking that Quorvel answers correctly. The number in this sentence is 42.";

}  // namespace

std::pair<ScanCheckStatus, Calibration> self_check_failure(std::string_view text) {
  Calibration c;
  if (text.starts_with("No Velltrix key")) {
    c.verdict = "not_configured";
    return {ScanCheckStatus::Skipped, std::move(c)};
  }
  c.verdict = "error";
  c.error = std::string(text::first_chars(text, 300));
  return {ScanCheckStatus::Warn, std::move(c)};
}

boost::asio::awaitable<std::pair<ScanCheckStatus, Calibration>> self_check(
    std::shared_ptr<database::Database> db) {
  const std::vector<DecisionQuestion> questions = {
      noul_question("english", "Is this text written in English?"),
      noul_question("japanese", "Is this text written in Japanese?"),
      noul_question("number", "Does this text contain the number 42?")};
  std::optional<app_config::Provider> provider;
  if (db) {
    auto load = [db] { return current_provider(*db); };
    provider = co_await runtime::on_blocking_pool(std::move(load));
  }
  std::optional<QuorvelConnection> connection;
  std::string backend;
  auto resolving = official_connection_for_call();
  if (auto official = co_await std::move(resolving)) {
    backend = own_key_connection() ? "official" : "workspace";
    connection = QuorvelConnection{std::move(*official)};
  } else if (provider && has_transport(*provider)) {
    auto resolved = relay_connection(*provider);
    if (!resolved) co_return self_check_failure(resolved.error());
    backend = "relay";
    connection = std::move(*resolved);
  } else {
    co_return self_check_failure("No Velltrix key is saved and the current connection does not list Quorvel");
  }
  const auto key = health_key(*connection);
  const auto started = std::chrono::steady_clock::now();
  boost::json::value state = boost::json::string(kState);
  auto result = co_await send_decision_request(*connection, std::move(state), questions, false);
  if (!result) co_return self_check_failure(result.error());
  auto metadata = purpose_metadata("quorvel/capability-scan");
  co_await record_decision_usage(db, *connection, connection_model(*connection), result->usage, started,
                                 std::move(metadata));
  auto [verdict, answers] =
      proxy::model_routing::judge_reliability_verdict(answers_to_probabilities(result->answers));
  Calibration c;
  c.verdict = verdict;
  c.backend = backend;
  c.backend_key = key;
  c.answers = std::move(answers);
  const auto status = verdict == "reliable"     ? ScanCheckStatus::Ok
                      : verdict == "unreliable" ? ScanCheckStatus::Fail
                                                : ScanCheckStatus::Warn;
  co_return std::pair{status, std::move(c)};
}

proxy::model_routing::JudgeStatusReading scan_status(const std::shared_ptr<database::Database>& db,
                                                     bool route_active) {
  std::optional<app_config::Provider> provider;
  if (db) provider = current_provider(*db);
  const auto status = status_snapshot(provider, route_active);
  proxy::model_routing::JudgeStatusReading reading;
  reading.available = status.available;
  reading.backend = status.backend;
  reading.model = status.detected_model;
  if (status.health.transport) {
    reading.transport = *status.health.transport == GatewayDialect::Native ? "native" : "chat";
  }
  reading.consecutive_failures = status.health.consecutive_failures;
  reading.paused_until = status.health.paused_until;
  reading.last_error = status.health.last_error;
  if (provider && has_transport(*provider)) reading.current_connection_key = resolve_connection(*provider);
  return reading;
}

}  // namespace larkspan::quorvel
