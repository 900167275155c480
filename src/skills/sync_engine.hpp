// One skills sync run: lists the vault, scans the local skill roots, compares each
// skill three ways (local, vault, last-synced base), uploads sealed packages,
// downloads and writes vault packages (staging, backup, one rename), and reports
// every skill it touched. Called by the sync front under the sync lock; never runs
// two server calls at once; saves the state after every change of a base.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <string>

#include "skills/package_local_scan.hpp"
#include "skills/sync_api.hpp"
#include "skills/sync_records.hpp"
#include "skills/vault.hpp"

namespace larkspan::skills::engine {

struct RunInputs {
  Stored* stored = nullptr;  // changed in place and saved to `state_file`
  vault::SharedKeys keys;
  api::SkillsSyncServer* server = nullptr;
  package::SkillRoots roots;
  std::string device;
  std::filesystem::path state_file;
  std::map<std::string, Choice> choices;
};

/// The most skills one run handles (vault objects, local skills and stored bases
/// together): a run over more fails with "too_many_objects" before it changes anything.
inline constexpr std::size_t kMaxRunObjects = 2000;

boost::asio::awaitable<std::expected<SyncReport, SyncError>> run_sync(RunInputs inputs);

/// The run error for `count` skills, more than `kMaxRunObjects`.
SyncError too_many_objects(std::size_t count);

/// "%Y%m%dT%H%M%S.mmmZ" in UTC: names the run's backup folder.
std::string run_stamp(std::chrono::system_clock::time_point now);

/// The staging root beside a skill root (".larkspan-skills-staging").
std::filesystem::path staging_root(const std::filesystem::path& skill_root);
/// The backup root beside a skill root (".larkspan-skills-backup").
std::filesystem::path backup_root(const std::filesystem::path& skill_root);

/// Removes the staging roots of both skill roots; failures are ignored.
void clear_staging_dirs(const package::SkillRoots& roots);
/// Keeps the ten newest run folders of each distinct backup root.
void prune_backups(const package::SkillRoots& roots);

/// Writes a downloaded package into its skill root (or applies a tombstone) and
/// records the new base; the item, or the run error "io" when saving fails.
std::expected<ItemStatus, SyncError> apply_download(const package::SkillRoots& roots, const std::string& id,
                                                    const package::DecodedPackage& package, std::uint64_t rev,
                                                    bool local_present, Stored& stored,
                                                    const std::filesystem::path& state_file,
                                                    const std::string& stamp);

}  // namespace larkspan::skills::engine
