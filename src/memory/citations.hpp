// Memory citations in a stored reply body: finds Codex's "<oai-mem-citation>" blocks,
// undoes the JSON string escaping they carry inside streamed or JSON bodies and reads
// their entry lines (path, line range, note). Pure over text; called by the citation
// report and the team memory status; never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan::memory::citations {

/// One cited entry.
struct MemoryCitation {
  std::string path;
  std::string note;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const MemoryCitation&) const = default;
};

/// Every distinct citation of the body, in order of first appearance.
std::vector<MemoryCitation> parse_citations(std::string_view body);

/// One entry line of a citation block, or nothing when it is not one.
std::optional<MemoryCitation> parse_entry_line(std::string_view line);

/// The block with its JSON string escapes undone.
std::string unescape_block(std::string_view block);

}  // namespace larkspan::memory::citations
