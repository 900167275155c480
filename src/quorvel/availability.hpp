// Whether the judge can be used now on a provider's connection, the transport
// checks behind that answer, and the capability probe that learns which
// transport and question kinds a connection answers. Availability reads only
// memory (settings, the cached workspace reading, the health map, the scan's mark):
// the proxy asks it on its network threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "database/database.hpp"
#include "quorvel/records.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::quorvel {

/// A managed connection with an own key, a workspace decision service or a listed Quorvel model.
bool has_transport(const app_config::Provider& provider);
/// `has_transport`, and no judge-unavailable mark of the scan on this connection within 259,199 s.
bool is_available(const app_config::Provider& provider);
/// "official" or "relay", or "No Velltrix key is saved and the current connection doesn't list Quorvel".
std::expected<std::string, std::string> require_transport(std::shared_ptr<database::Database> db);
/// The health record of the provider's connection (empty when none resolves).
QuorvelHealth health_of_provider(const app_config::Provider& provider);

/// The current Codex provider (none when it cannot be loaded); blocking.
std::optional<app_config::Provider> current_provider(database::Database& db);

/// Probes the current connection and returns its health record, or none when the
/// judge is not available or no connection resolves. Never fails.
boost::asio::awaitable<std::optional<QuorvelHealth>> run_capability_probe(
    std::shared_ptr<database::Database> db);
/// The start-up rule: whether the record asks for a probe.
bool startup_probe_wanted(const QuorvelHealth& record, std::int64_t now);

}  // namespace larkspan::quorvel
