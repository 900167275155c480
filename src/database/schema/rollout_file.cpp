// The test that tells a stored path of a Codex session ("rollout") file.
#include <vector>

#include "database/schema/schema.hpp"

namespace larkspan::database::schema {

namespace {

// Empty components are dropped, so "/a//b/" gives "a" and "b" and the leading slash is lost. The
// views point into `path`, which must outlive them.
std::vector<std::string_view> split_components(std::string_view path, bool slash_only) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    const bool sep = i == path.size() || path[i] == '/' || (!slash_only && path[i] == '\\');
    if (sep) {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    // The dashes of the 8-4-4-4-12 layout; every other position must be a hex digit of either
    // case.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

bool starts_with_components(const std::vector<std::string_view>& path,
                            const std::vector<std::string_view>& prefix) {
  if (prefix.empty() || prefix.size() > path.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (path[i] != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// Checks the file name first, then the folder. "/x/sessions/rollout-a-" followed by a UUID and
// ".jsonl" passes.
bool is_codex_rollout_file(std::string_view path, const std::filesystem::path& codex_home) {
  const auto components = split_components(path, false);
  if (components.empty()) return false;
  const std::string_view name = components.back();
  if (name.size() <= 7) return false;
  if (!name.starts_with("rollout-") || !name.ends_with(".jsonl")) return false;
  const std::string_view stem = name.substr(0, name.size() - 6);
  // Cuts off the six characters of ".jsonl"; something must stand before the 36 of the UUID.
  if (stem.size() <= 36) return false;
  const std::string_view tail = stem.substr(stem.size() - 36);
  // A tail that starts inside a multi-byte character is not a UUID.
  if ((static_cast<unsigned char>(tail[0]) & 0xC0) == 0x80) return false;
  if (!is_hyphenated_uuid(tail)) return false;

  const std::string home = codex_home.string();
  for (std::string_view folder : {"sessions", "archived_sessions"}) {
    const std::string root = home + "/" + std::string(folder);
    // Splitting hides whether a path was absolute, so the first characters are compared as well. A
    // path refused here still gets the test below.
    if (starts_with_components(components, split_components(root, false))) {
      // Rooted paths must agree on being absolute.
      if (!home.empty() && (home[0] == '/') == (!path.empty() && path[0] == '/')) return true;
    }
  }
  // Accepts either folder name anywhere in the path, also outside `codex_home`.
  std::string normalised(path);
  for (char& c : normalised) {
    if (c == '\\') c = '/';
  }
  for (std::string_view segment : split_components(normalised, true)) {
    if (segment == "sessions" || segment == "archived_sessions") return true;
  }
  return false;
}

}  // namespace larkspan::database::schema
