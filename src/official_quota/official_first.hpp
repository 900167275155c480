// Official first: a Responses request of a thread that can live on the user's
// official ChatGPT account goes there first while the official quota allows,
// and back to the current connection when the official attempt fails in a way
// the account cannot cure; the quota hard stop for requests whose current
// provider is the official account. Called by the Responses endpoint. Holds
// its thread cache lock only for look-ups and inserts; the request-log query
// runs on the blocking pool; never sends a client credential it did not check.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "database/database.hpp"
#include "official_quota/official_quota.hpp"
#include "proxy/core/client_body.hpp"
#include "proxy/core/http_types.hpp"
#include "proxy/core/proxy_error.hpp"
#include "proxy/endpoints/official_first_hooks.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::proxy::official_first {

using Verdict = official_quota::QuotaDecision;

/// A thread's standing towards the official account.
enum class ThreadDecision : std::uint8_t { OnOfficial = 0, WasOfficial = 1, Elsewhere = 2, New = 3 };

struct NotApplicable {};
struct Stay {
  bool was_on_official = false;
  std::variant<Verdict, std::string> reason;
};
struct UseOfficial {
  bool switching = false;
  std::string thread_id;
};
struct HardStop {
  Verdict verdict;
};
using OfficialRoute = std::variant<NotApplicable, Stay, UseOfficial, HardStop>;

enum class FallbackReason { UsageLimit, Auth, UnsupportedModel, ForeignHistory, ForeignClient, Other };
std::string_view fallback_reason_name(FallbackReason reason);

/// The official attempt gives way: the kind byte (1 usage limit, 0 auth, 4 the rest) and the reason.
struct Fallback {
  std::uint8_t kind = 4;
  FallbackReason reason = FallbackReason::Other;
};

/// What official first needs of a request.
struct RequestFacts {
  app_config::Provider provider;
  std::optional<std::string> thread_id;
};

boost::asio::awaitable<OfficialRoute> route_official_first(std::shared_ptr<database::Database> db,
                                                           const RequestFacts& facts, std::string_view path,
                                                           std::string_view asked_model,
                                                           const proxy::ClientBody& body);
/// The same for a body given as a tree.
boost::asio::awaitable<OfficialRoute> route_official_first(std::shared_ptr<database::Database> db,
                                                           const RequestFacts& facts, std::string_view path,
                                                           std::string_view asked_model,
                                                           const boost::json::value& body);

std::variant<ProxyError, Fallback> official_fallback(const std::string& thread_id, bool force,
                                                     std::string_view model, ProxyError error);

void record_thread_decision(const std::string& thread_id, ThreadDecision decision);
/// The in-memory record of the official ChatGPT account.
app_config::Provider official_provider_record();
std::optional<std::string> exempt_reason(std::string_view asked_model, std::string_view body_model,
                                         const boost::json::value& body);
bool is_model_not_found(std::string_view error_body, std::string_view model);

enum class AuthOutcome : std::uint8_t { NotAppliedLocal = 1, NotAppliedClient = 4, Applied = 6 };
/// Puts this computer's ChatGPT login on the outgoing headers after checking the client's credential.
AuthOutcome apply_official_auth(core::Headers& headers);

Verdict hard_stop_verdict();
Verdict official_quota_allows();

/// The decision of a thread without usable history, from its body.
ThreadDecision decision_from_body(const boost::json::value& body);

/// The reason of a failed-forward or hard-stop reply for a quota verdict.
relay::OfficialFirstReason reason_of(const Verdict& verdict);

/// Official first and the hard stop as the Responses endpoint calls them (the
/// request-log queries go to `db`).
std::shared_ptr<const endpoints::OfficialFirstHooks> hooks(std::shared_ptr<database::Database> db);

/// Empties the thread cache (tests).
void reset_for_tests();

}  // namespace larkspan::proxy::official_first
