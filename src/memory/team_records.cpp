/*
 * Validates slugs and entry ids and moves the suppression map between memory and its JSON state
 * file. Reading goes from read_state_text through the record parser, and a text that does not
 * parse is set aside before an empty map is returned. Saving drops empty lists, creates the state
 * folder and hands the JSON to write_state_text. The file helpers turn the errors of the config
 * layer into texts that name the operation and the path.
 */
#include "memory/team_records.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <system_error>

#include "base/config/atomic_write.hpp"
#include "base/config/files.hpp"
#include "base/config/paths.hpp"
#include "base/config/state_file.hpp"
#include "base/support/text_utf8_sequence.hpp"
#include "memory/unicode_text.hpp"
#include "proxy/core/time_text.hpp"

namespace larkspan::memory {

namespace fs = std::filesystem;

namespace judge {

bool is_valid_slug(std::string_view text) {
  // The empty text needs its own test, because the character search below finds nothing wrong in
  // it. The allowed set has no dot, slash or capital letter, so a slug used as a file name adds no
  // folder level.
  if (text.empty() || text.size() > 128) return false;
  return text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string_view::npos;
}

bool is_valid_entry_id(std::string_view text) {
  // Capital hex digits fail: "0123456789ab" passes, "0123456789AB" does not.
  return text.size() == 12 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace judge

namespace team {

std::string clean_text(std::string_view text, std::size_t limit) {
  // White space is collapsed before the cut, so runs of blanks do not use up the limit.
  const std::string collapsed = unicode::collapse(text);
  return std::string(larkspan::text::first_chars(collapsed, limit));
}

std::string time_text_now() { return proxy::core::rfc3339_utc_now(); }

fs::path state_dir(const fs::path& data_dir) { return data_dir / "team-memory"; }

fs::path suppressed_path(const fs::path& data_dir) { return state_dir(data_dir) / "suppressed.json"; }

// The team-memory state files hold entry ids and short texts.
constexpr std::uint64_t kMaxStateFileBytes = 16 * 1024 * 1024;

// The reason for a failure is dropped here; callers that must tell a missing file from an
// unreadable one use read_state_text.
std::optional<std::string> read_text_file(const fs::path& path) {
  auto read = files::read_file(path, kMaxStateFileBytes);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::expected<std::optional<std::string>, std::string> read_state_text(const fs::path& path) {
  auto read = config::read_state_file(path, kMaxStateFileBytes);
  if (!read) return std::unexpected(fmt::format("read {}: {}", path.string(), read.error().message()));
  return std::move(*read);
}

void set_aside_damaged(const fs::path& path, std::string_view error) {
  std::error_code ec;
  const auto aside = config::set_aside_damaged_state_file(path, ec);
  // Failing to move the file is only logged, so the caller goes on in both cases.
  if (ec) {
    spdlog::warn("[TeamMemory] 状态文件已损坏（{}），且无法移到一旁: {}: {}", error, error::path_text(path),
                 ec.message());
    return;
  }
  spdlog::warn("[TeamMemory] 状态文件已损坏（{}），已移到 {}: {}", error, error::path_text(aside),
               error::path_text(path));
}

std::expected<SuppressionMap, std::string> read_suppressed(const fs::path& data_dir) {
  const fs::path path = suppressed_path(data_dir);
  auto text = read_state_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  // The outer level is the read error, the inner one says whether the file exists; a missing file
  // is the normal state before the first mark.
  if (!*text) return SuppressionMap{};
  auto map = record::from_text<SuppressionMap>(**text);
  if (map) return std::move(*map);
  set_aside_damaged(path, map.error().text());
  return SuppressionMap{};
}

// Suited to callers that only look at the marks. Code that saves the map afterwards needs
// read_suppressed, or a passing read error would replace the stored marks with an empty map.
SuppressionMap load_suppressed(const fs::path& data_dir) {
  auto map = read_suppressed(data_dir);
  if (map) return std::move(*map);
  spdlog::warn("[TeamMemory] 无法读取标记为错误的条目，按无标记处理: {}", map.error());
  return {};
}

std::expected<void, std::string> create_dir(const fs::path& dir) {
  if (auto made = config::ensure_dir(dir); !made)
    return std::unexpected(fmt::format("create {}: {}", dir.string(), made.error().source));
  return {};
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view text) {
  if (auto written = config::write_file_atomic(path, text); !written)
    return std::unexpected(fmt::format("write {}: {}", path.string(), written.error().display()));
  return {};
}

std::expected<void, std::string> write_state_text(const fs::path& path, std::string_view text) {
  if (auto written = config::write_state_file(path, text); !written)
    return std::unexpected(fmt::format("write {}: {}", path.string(), written.error().display()));
  return {};
}

std::expected<void, std::string> save_suppressed(const fs::path& data_dir, const SuppressionMap& map) {
  // The filter works on a copy, so the caller's map keeps its empty lists.
  SuppressionMap kept;
  for (const auto& [slug, ids] : map) {
    if (!ids.empty()) kept.emplace(slug, ids);
  }
  // The folder has to exist before the state file is written into it.
  if (auto made = create_dir(state_dir(data_dir)); !made) return made;
  return write_state_text(suppressed_path(data_dir), record::to_pretty(kept));
}

}  // namespace team
}  // namespace larkspan::memory
