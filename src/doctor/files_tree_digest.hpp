// The digest of a skill folder's whole tree (relative names, kinds and file contents),
// used to tell exact copies of a skill from conflicting versions. Bounded per tree and
// per check run; a tree that does not fit the limits has no digest.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace larkspan::doctor::files {

using Sha256Digest = std::array<unsigned char, 32>;

/// What is left for all the digests of one check run.
struct TreeDigestBudget {
  std::uint64_t entries = 10'000;
  std::uint64_t bytes = 67'108'864;
};

class Sha256State;

/// Feeds one entry (and what is below it) to the state; false when the tree cannot be
/// digested within the limits.
bool skill_tree_digest(const std::filesystem::path& root, const std::filesystem::path& entry, int depth,
                       std::uint64_t& entries_visited, std::uint64_t& bytes_read, TreeDigestBudget& budget,
                       Sha256State& state);

/// The digest of the folder holding a SKILL.md; nothing when it cannot be made.
std::optional<Sha256Digest> skill_digest(const std::filesystem::path& skill_file, TreeDigestBudget& budget);

}  // namespace larkspan::doctor::files
