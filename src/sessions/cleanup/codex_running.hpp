// Whether Codex runs on this computer, told from the names of the running processes
// (the process table in /proc). Called by the scan and by deletion before it touches a
// database Codex keeps open; blocking, read-only, never fails (unreadable means no).
#pragma once

#include <filesystem>
#include <string_view>

namespace larkspan::sessions::cleanup {

/// True when a process image name means Codex: the macOS bundle paths, or a base name
/// (lower-cased, ".exe" removed) that is "codex", begins with "codex-" or "codex (".
bool is_codex_image(std::string_view image);

/// True when any process in the table is Codex (its `comm` or the base name of its `exe`).
bool codex_running(const std::filesystem::path& process_table = "/proc");

}  // namespace larkspan::sessions::cleanup
