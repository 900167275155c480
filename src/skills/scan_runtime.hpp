// The skills scan's Codex runtime: the process-wide scan lock (taken without
// waiting), finding Codex, the overrides that keep the scan's Codex quiet and
// isolated (and point it at the capture provider), starting its app-server, the
// scan's error codes, and the command that switches one skill on or off.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codex/app_server/native_runtime.hpp"
#include "commands/command_table.hpp"
#include "platform/scratch_folder.hpp"

namespace larkspan::skills::scan {

inline constexpr std::string_view kBusy = "doctor.skills.errors.busy";
inline constexpr std::string_view kRuntimeError = "doctor.skills.errors.runtime";
inline constexpr std::string_view kProtocolError = "doctor.skills.errors.protocol";

/// Holding the scan lock; given back when dropped.
class ScanPermit {
 public:
  ScanPermit(ScanPermit&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  ScanPermit& operator=(ScanPermit&&) = delete;
  ~ScanPermit();

 private:
  friend std::optional<ScanPermit> try_scan_lock();
  ScanPermit() = default;
  bool held_ = false;
};
/// The scan lock when free; none (the caller answers "doctor.skills.errors.busy") when held.
std::optional<ScanPermit> try_scan_lock();

struct ScanRuntimeTarget {
  std::filesystem::path codex_home;
  std::filesystem::path program;
  std::string version;
};
/// Codex's home and command-line tool, or "doctor.skills.errors.runtime" (blocking).
std::expected<ScanRuntimeTarget, std::string> locate_runtime();

std::vector<codex_app_server::OverrideEntry> isolation_overrides(
    const std::vector<std::string>& mcp_server_names);
/// Starts the scan's app-server (blocking); or "doctor.skills.errors.runtime\n{error}".
std::expected<std::unique_ptr<codex_app_server::NativeRuntime>, std::string> start_scan_runtime(
    const ScanRuntimeTarget& target, const std::vector<std::string>& mcp_server_names,
    const std::optional<std::string>& capture_base_url);

/// The MCP server names of Codex's configuration for `folder` (through a short-lived
/// app-server; blocking); empty when "config/read" fails. Fails only when it cannot start.
std::expected<std::vector<std::string>, std::string> mcp_server_names(const ScanRuntimeTarget& target,
                                                                      const std::filesystem::path& folder);

/// The scan's scratch folder: a fresh owner-only ".tmp" + six characters folder in the
/// system's temporary folder, removed with its content when the holder goes, and by the next
/// start when the scan was killed before it could.
using ScanFolder = platform::ScratchFolder;

/// "doctor.skills.errors.model", or "doctor.skills.errors.modelDetail\n" and the cleaned message.
std::string model_error(std::optional<std::string_view> message);

AppResult<void> register_set_enabled_command(commands::CommandTable& table);

}  // namespace larkspan::skills::scan
