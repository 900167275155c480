/*
 * Turns loosely shaped app-server records into checked values that the title operations share, and
 * holds the rules for comparing, validating and deduplicating them. Threads are converted first;
 * the resulting snapshot is later compared with a fresh one to detect a change before a title is
 * generated or written. Nothing here does input or output or keeps state between calls.
 */
#include <limits>
#include <unordered_map>

#include "base/support/text.hpp"
#include "doctor/titles/characters.hpp"
#include "doctor/titles/json_members.hpp"
#include "doctor/titles/titles.hpp"

namespace larkspan::doctor::titles {

namespace json = boost::json;

std::optional<TitleFormat> parse_title_format(std::string_view text) {
  if (text == "concise") return TitleFormat::Concise;
  if (text == "action") return TitleFormat::Action;
  if (text == "module") return TitleFormat::Module;
  if (text == "outcome") return TitleFormat::Outcome;
  return std::nullopt;
}

namespace {

/// An integer in the signed 64-bit range (no fraction, nothing above it).
std::optional<std::int64_t> signed_integer(const json::value* value) {
  if (!value) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  // An unsigned value is accepted up to 9223372036854775807; one more would turn negative in the
  // cast, so it gives nothing.
  if (value->is_uint64() &&
      value->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(value->get_uint64());
  return std::nullopt;
}

}  // namespace

TitleResult<TitleThread> title_thread_from_json(const json::value& thread) {
  const auto* id = member(thread, "id");
  const auto updated = signed_integer(member(thread, "updatedAt"));
  if (!id || !id->is_string() || !updated) return std::unexpected(std::string(kProtocolError));
  TitleThread out;
  out.id = std::string(id->get_string());
  out.updated_at = *updated;
  if (const auto* name = member(thread, "name"); name && name->is_string())
    out.name = std::string(name->get_string());
  // A blank name stays in `name` but isn't shown: the title then comes from the preview, or stays
  // empty without one. Keeping the raw name lets ensure_unchanged tell a blank name from a missing
  // one.
  if (out.name && !text::trim(*out.name).empty()) {
    out.title = *out.name;
  } else if (const auto* preview = member(thread, "preview"); preview && preview->is_string()) {
    out.title = std::string(preview->get_string());
  }
  return out;
}

TitleResult<void> ensure_unchanged(const TitleThread& current, const TitleThread& snapshot) {
  // The title isn't compared, since it may come from the preview.
  if (current.name != snapshot.name || current.updated_at != snapshot.updated_at)
    return std::unexpected(std::string(kChangedError));
  return {};
}

TitleResult<std::string> validate_title(std::string_view title) {
  const auto trimmed = text::trim(title);
  // Counts characters after trimming, so 100 Chinese characters pass although they take 300 bytes
  // in UTF-8.
  const auto count = character_starts(trimmed).size();
  if (count < 1 || count > 100 || text::has_control_character(trimmed))
    return std::unexpected(std::string(kInvalidTitleError));
  return std::string(trimmed);
}

std::vector<TitleThread> dedupe_threads(std::vector<TitleThread> threads) {
  std::vector<TitleThread> out;
  // Maps an id to its index in `out`. A newer copy takes the place of the older one, so the order
  // of first appearance stays: a@1, b@2, a@3 gives a@3, b@2. On equal times the first copy stays.
  std::unordered_map<std::string, std::size_t> position;
  for (auto& thread : threads) {
    const auto found = position.find(thread.id);
    if (found == position.end()) {
      position.emplace(thread.id, out.size());
      out.push_back(std::move(thread));
    } else if (thread.updated_at > out[found->second].updated_at) {
      out[found->second] = std::move(thread);
    }
  }
  return out;
}

std::optional<std::string> next_cursor(const json::value& page) {
  const auto* cursor = member(page, "nextCursor");
  // An empty cursor counts as the end of the list, just like a missing or null one.
  if (!cursor || !cursor->is_string() || cursor->get_string().empty()) return std::nullopt;
  return std::string(cursor->get_string());
}

}  // namespace larkspan::doctor::titles
