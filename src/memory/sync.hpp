// The team memory service client: pushes this computer's contributions, pushes the
// complete list of entries marked wrong, and pulls the team's resources, each through
// the managed service connection with the device signature. Called by apply and mark
// wrong as tasks on the shared runtime; nothing is retried or logged here. The pulled
// answer is capped at 4 MiB while it is read.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/record.hpp"
#include "memory/collect.hpp"
#include "memory/team_records.hpp"
#include "net/http_client/http_client.hpp"
#include "service_identity/auth_sync.hpp"

namespace larkspan::memory::sync {

using Connection = service_identity::auth_sync::ManagedConnection;

inline constexpr std::string_view kContributionsPath = "/desktop/v1/team-memory/contributions";
inline constexpr std::string_view kFlagsPath = "/desktop/v1/team-memory/flags";
inline constexpr std::string_view kResourcesPath = "/desktop/v1/team-memory/resources";
inline constexpr std::size_t kMaxPullBytes = 4'194'304;
inline constexpr std::size_t kMaxFlags = 2000;

struct ContributionRepo {
  std::string repo;
  std::string slug;
  std::vector<CollectedEntry> entries;

  static constexpr auto schema() {
    using namespace record;
    using S = ContributionRepo;
    return define("ContributionRepo", field("repo", &S::repo), field("slug", &S::slug),
                  field("entries", &S::entries));
  }
};

struct ContributionBody {
  std::uint32_t schema_version = 1;
  std::string generated_at;
  std::vector<ContributionRepo> repos;

  static constexpr auto schema() {
    using namespace record;
    using S = ContributionBody;
    return define("ContributionBody", field("schemaVersion", &S::schema_version),
                  field("generatedAt", &S::generated_at), field("repos", &S::repos));
  }
};

struct FlagRef {
  std::string slug;
  std::string entry_id;

  static constexpr auto schema() {
    using namespace record;
    return define("FlagRef", field("slug", &FlagRef::slug), field("entryId", &FlagRef::entry_id));
  }
};

struct FlagsBody {
  std::uint32_t schema_version = 1;
  std::vector<FlagRef> flags;

  static constexpr auto schema() {
    using namespace record;
    return define("FlagsBody", field("schemaVersion", &FlagsBody::schema_version),
                  field("flags", &FlagsBody::flags));
  }
};

struct RemoteEntry {
  EntryKind kind = EntryKind::Knowledge;
  std::string text;
  std::uint64_t contributors = 1;
  std::string group;

  static constexpr auto schema() {
    using namespace record;
    using S = RemoteEntry;
    return define("RemoteEntry", field("kind", &S::kind), field("text", &S::text),
                  field("contributors", &S::contributors).defaulted(), field("group", &S::group).defaulted());
  }
};

struct RemoteResource {
  std::string repo;
  std::string slug;
  std::vector<RemoteEntry> entries;

  static constexpr auto schema() {
    using namespace record;
    using S = RemoteResource;
    return define("RemoteResource", field("repo", &S::repo), field("slug", &S::slug),
                  field("entries", &S::entries).defaulted());
  }
};

struct PullBody {
  std::uint64_t schema_version = 0;
  std::vector<RemoteResource> repos;

  static constexpr auto schema() {
    using namespace record;
    using S = PullBody;
    return define("PullBody", field("schemaVersion", &S::schema_version),
                  field("repos", &S::repos).defaulted());
  }
};

/// A client for one call and its request address.
struct Channel {
  http_client::Client client;
  std::string url;
};
std::expected<Channel, std::string> open_channel(const Connection& connection, std::string_view path);

/// True when accepted, false when the service does not offer team memory.
boost::asio::awaitable<std::expected<bool, std::string>> push_contributions(
    const Connection& connection, std::vector<ContributionRepo> groups);
/// Sends the whole suppression list (at most 2000 well-formed pairs) under the flags lock; a
/// suppression file that cannot be read fails the push before anything is sent.
boost::asio::awaitable<std::expected<bool, std::string>> push_flags(const Connection& connection,
                                                                    std::filesystem::path data_dir);
/// The flags of a suppression map: slugs in byte order, invalid slugs and ids skipped, capped.
std::vector<FlagRef> flags_of(const team::SuppressionMap& map);

/// The team's resources, none when not offered, or the failure.
using Pulled = std::expected<std::optional<std::vector<team::TeamResource>>, std::string>;
boost::asio::awaitable<Pulled> fetch_resources(const Connection& connection);
/// Interprets the resources answer.
Pulled pull_resources(std::uint16_t status, std::string_view body);

}  // namespace larkspan::memory::sync
