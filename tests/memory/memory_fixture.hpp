// Shared fixtures of the memory tests: a Git repository folder with an origin remote and
// a MEMORY.md whose task groups point at folders of the temporary home.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_home.hpp"

namespace larkspan::memory::testing {

/// A folder whose ".git/config" names `url` as the origin remote.
inline void make_repo(const std::filesystem::path& folder, std::string_view url) {
  larkspan::testing::write_file(folder / ".git" / "config",
                                "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = " + std::string(url) +
                                    "\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n");
}

/// Codex's MEMORY.md in the home's default Codex folder.
inline void write_memory(const std::filesystem::path& home, std::string_view text) {
  larkspan::testing::write_file(home / ".codex" / "memories" / "MEMORY.md", text);
}

}  // namespace larkspan::memory::testing
