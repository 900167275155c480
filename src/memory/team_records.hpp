// The records and rules every team memory step shares: the slug rule, the team resource
// a pull or the local collection yields, the outcome of one exchange with the service,
// text cleaning and time text, the team memory state folder and the suppression file of
// the entries the user marked wrong. Used by sync, files, mark wrong, status and apply.
// Loading never fails; every write goes through the atomic writer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/record.hpp"
#include "memory/collect.hpp"

namespace larkspan::memory {

namespace judge {
/// 1 to 128 characters of a-z, 0-9 and "-".
bool is_valid_slug(std::string_view text);
/// Exactly 12 characters of 0-9 and a-f.
bool is_valid_entry_id(std::string_view text);
}  // namespace judge

namespace team {

/// One entry of a team resource.
struct TeamEntry {
  std::string id;
  std::string text;
  std::string group;
  std::uint64_t contributors = 1;
  EntryKind kind = EntryKind::Knowledge;
};

/// One shared repository's team memory.
struct TeamResource {
  std::string repo;
  std::string slug;
  std::vector<TeamEntry> entries;
  std::uint64_t suppressed = 0;
};

enum class ChannelStatus { NotConfigured, NotDeployed, Ready };
inline constexpr record::Spelling<ChannelStatus> kChannelStatusSpellings[] = {
    {ChannelStatus::NotConfigured, "notConfigured"},
    {ChannelStatus::NotDeployed, "notDeployed"},
    {ChannelStatus::Ready, "ready"}};
constexpr std::span<const record::Spelling<ChannelStatus>> record_spellings(ChannelStatus) {
  return kChannelStatusSpellings;
}

/// The outcome of one exchange with the team memory service.
struct TeamMemoryChannel {
  ChannelStatus status = ChannelStatus::NotConfigured;
  std::optional<std::string> origin;
  std::uint64_t pushed = 0;
  std::uint64_t received = 0;
  std::optional<std::string> error;

  static constexpr auto schema() {
    using namespace record;
    using S = TeamMemoryChannel;
    return define("TeamMemoryChannel", field("status", &S::status), field("origin", &S::origin).write_null(),
                  field("pushed", &S::pushed), field("received", &S::received),
                  field("error", &S::error).write_null());
  }
};

/// Slug to the entry ids the user marked wrong, in the order they were marked.
using SuppressionMap = std::map<std::string, std::vector<std::string>>;

/// The text collapsed (white space runs as one space, ends trimmed) and limited to
/// `limit` characters.
std::string clean_text(std::string_view text, std::size_t limit);
/// The current UTC time as RFC 3339 with "+00:00".
std::string time_text_now();

/// The data folder's "team-memory".
std::filesystem::path state_dir(const std::filesystem::path& data_dir);
/// "suppressed.json" in the state folder.
std::filesystem::path suppressed_path(const std::filesystem::path& data_dir);

/// The suppression map. A missing file is empty; a damaged one is set aside
/// (`set_aside_damaged_state_file`) with a warning and reads as empty; a file that cannot be
/// read is the error "read {path}: {error}" (nothing may be saved over it).
std::expected<SuppressionMap, std::string> read_suppressed(const std::filesystem::path& data_dir);
/// `read_suppressed` for readers: a file that cannot be read is logged and reads as empty.
SuppressionMap load_suppressed(const std::filesystem::path& data_dir);
/// Writes the map (slugs in byte order, empty lists left out), creating the state folder.
std::expected<void, std::string> save_suppressed(const std::filesystem::path& data_dir,
                                                 const SuppressionMap& map);

/// Creates a folder with its parents; "create {path}: {error}".
std::expected<void, std::string> create_dir(const std::filesystem::path& dir);
/// Writes through the atomic writer; "write {path}: {error}".
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view text);
/// Writes a state file of the folder through its links (`config::write_state_file`);
/// "write {path}: {error}".
std::expected<void, std::string> write_state_text(const std::filesystem::path& path, std::string_view text);
/// A whole file as text, or nothing when it cannot be read.
std::optional<std::string> read_text_file(const std::filesystem::path& path);
/// A state file of the folder, through its links (`config::read_state_file`): none when it is
/// missing, "read {path}: {error}" when it cannot be read.
std::expected<std::optional<std::string>, std::string> read_state_text(const std::filesystem::path& path);
/// Moves a state file that could not be parsed aside and warns with `error` and where it went.
void set_aside_damaged(const std::filesystem::path& path, std::string_view error);

}  // namespace team
}  // namespace larkspan::memory
