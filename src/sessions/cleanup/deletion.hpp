// Deletion and vacuum of chosen clean-up items: files removed, Codex's log databases
// vacuumed, Codex sessions deleted through the Codex command-line tool. Acts only on
// items of a fresh plan, one at a time; one item's failure never stops the others.
// Blocking: the command runs it on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/cleanup/plan.hpp"
#include "sessions/cleanup/selection.hpp"

namespace larkspan::sessions::cleanup {

/// How long the Codex tool may take to delete one session.
inline constexpr std::chrono::seconds kSessionDeleteLimit{120};

/// What deletion needs besides the plan: the Codex tool (when one was found), the
/// Codex home it runs in, and the running check.
struct DeleteTools {
  std::optional<std::filesystem::path> codex_binary;
  std::filesystem::path codex_home;
  std::function<bool()> codex_running;
};

/// Removes each path (folders with their content, links as links); a path already
/// gone is skipped. The item's `bytes` on success, "removeFailed" at the first error.
std::expected<std::uint64_t, std::string_view> remove_paths(const std::vector<std::filesystem::path>& paths,
                                                            std::uint64_t bytes);

/// "PRAGMA wal_checkpoint(TRUNCATE); VACUUM;" on an existing database; the bytes its
/// files shrank by (never negative), or "vacuumFailed".
std::expected<std::uint64_t, std::string_view> vacuum_database(const std::filesystem::path& database);

/// The failure reason for the Codex tool's error output.
std::string_view classify_delete_error(std::string_view stderr_bytes);

/// The per-item loop: progress before each entry, the cancel flag honoured between
/// entries. Returns the bytes freed; failures and counts go into `result`.
std::uint64_t delete_items(const std::vector<SelectionEntry>& selection, const DeleteTools& tools,
                           const CleanupControl& control, CleanResult& result);

/// The command's work after the gate: fresh plan, selection, loop, closing event.
/// Fails with "clean.scanFailed" when the plan cannot be built.
std::expected<CleanResult, std::string> run_deletion(const CleanHomes& homes,
                                                     const std::vector<std::string>& ids,
                                                     const DeleteTools& tools, const CleanupControl& control);

}  // namespace larkspan::sessions::cleanup
