// Team memory apply: collects this user's notes, lets the judge hold some back, exchanges
// team memory with the maker's service (optional), chooses the team resources to install,
// writes them into Codex's home and answers with the status. Runs as one task under the
// team memory lock (a second run fails with "memory.busy"); exchange failures never end
// the run, they are reported in the answer's channel.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime/async_lock.hpp"
#include "database/database.hpp"
#include "memory/collect.hpp"
#include "memory/status.hpp"
#include "memory/sync.hpp"
#include "memory/team_records.hpp"

namespace larkspan::memory {

/// The process-wide team memory lock: apply tries it, mark wrong waits for it.
runtime::RuntimeLock& team_memory_lock();

/// Loads the managed service connection (none when not connected).
using ConnectionLoader = std::function<AppResult<std::optional<sync::Connection>>()>;
/// The loader of the managed connection of service sign-in.
ConnectionLoader managed_connection_loader();

namespace apply {

/// The collection's groups without suppressed entries; empty groups dropped.
std::vector<sync::ContributionRepo> build_contributions(const std::vector<CollectedRepo>& groups,
                                                        const team::SuppressionMap& suppressed);

/// The outcome of the exchange and the pulled resources (none when nothing was pulled).
struct Exchanged {
  team::TeamMemoryChannel channel;
  std::optional<std::vector<team::TeamResource>> pulled;
};
boost::asio::awaitable<Exchanged> exchange(const ConnectionLoader& load_connection,
                                           std::vector<sync::ContributionRepo> contributions,
                                           std::filesystem::path data_dir);

/// The local resources of the collection: suppressed entries counted and skipped, equal
/// notes merged with their contributors, at most 200 entries, ordered by slug.
std::vector<team::TeamResource> local_resources(const std::vector<CollectedRepo>& groups,
                                                const team::SuppressionMap& suppressed);

/// The resources to write and whether files no longer listed may be deleted.
std::pair<std::vector<team::TeamResource>, bool> choose_resources(
    const std::optional<team::TeamMemoryChannel>& outcome,
    std::optional<std::vector<team::TeamResource>> pulled, const team::SuppressionMap& suppressed,
    const std::vector<CollectedRepo>& groups, const std::set<std::string>& written_slugs);

/// Slug to the working folders of its group (the last group of a slug wins).
std::map<std::string, std::vector<std::string>> hints_by_slug(const std::vector<CollectedRepo>& groups);

}  // namespace apply

/// The whole run; the answer is the status with the exchange's outcome as `channel`.
boost::asio::awaitable<std::expected<status::TeamMemoryStatus, std::string>> apply_team_memory(
    std::shared_ptr<database::Database> db, MemoryPaths paths, bool use_channel,
    ConnectionLoader load_connection);

}  // namespace larkspan::memory
