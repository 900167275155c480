// The judge client: one decision request over a resolved connection (the
// judge's native decision API, or a relay's Chat Completions adaptation), with
// its 2-second limit, its 64 KiB reply limit, the fallback from the native API to
// the Chat adaptation, the health record's updates and the usage row of a
// finished call. Every use of the judge ends here. Never logs a key or a body.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.hpp"
#include "net/http_client/http_client.hpp"
#include "proxy/usage/logger/logger.hpp"
#include "quorvel/connection.hpp"
#include "quorvel/questions.hpp"

namespace larkspan::quorvel {

inline constexpr std::chrono::milliseconds kRequestLimit{2000};
inline constexpr std::size_t kReplyLimit = 65'536;

/// The request metadata of a call's usage row: the turn of a routed request, or
/// only a purpose tag ("quorvel/probe", ...) kept as the row's request kind.
using RequestMetadata = proxy::usage::logger::TurnMetadata;
RequestMetadata purpose_metadata(std::string_view purpose);

/// The state as text: the string itself for a JSON string, else its compact JSON.
std::string state_text(const boost::json::value& state);

/// The message of a non-2xx status.
std::string http_error_text(const QuorvelConnection& connection, unsigned status);

/// {"state", "model", "questions"} of the native API.
boost::json::value decision_body(const QuorvelConnection& connection, const boost::json::value& state,
                                 const std::vector<DecisionQuestion>& questions);

/// The reply body parsed as JSON (at most 64 KiB), or the failure message.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> read_decision_body(
    http_client::Response& response);

/// The token usage of a reply (Chat form first, else "usage".input_tokens/output_tokens).
DecisionUsage reply_usage(const boost::json::value& reply);

/// One decision request. `count_failures`: a failed call counts towards the pause.
boost::asio::awaitable<std::expected<DecisionResult, std::string>> send_decision_request(
    QuorvelConnection connection, boost::json::value state, std::vector<DecisionQuestion> questions,
    bool count_failures);

/// Writes the usage row of a finished call on the blocking pool and waits for it;
/// never fails towards the caller (a failure is logged). No database: nothing written.
boost::asio::awaitable<void> record_decision_usage(std::shared_ptr<database::Database> db,
                                                   const QuorvelConnection& connection,
                                                   std::string requested_model, DecisionUsage usage,
                                                   std::chrono::steady_clock::time_point started,
                                                   RequestMetadata metadata);

/// The model a connection asks for.
const std::string& connection_model(const QuorvelConnection& connection);

}  // namespace larkspan::quorvel
