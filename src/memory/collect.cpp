/*
 * Builds the per-repository note collection from one Markdown file. The text is read whole, parsed
 * into task groups, and each group's folder hint is resolved to existing folders and from there to
 * Git origins; notes are then cleaned, given an id and added to every repository their group
 * reached. A missing file gives an empty collection, while an unreadable one is a failure. The
 * order of cleaning matters: home folders are shortened and secrets removed before the text is
 * cut, and the id is computed last, from the final text.
 */
#include "memory/collect.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <system_error>

#include "base/config/files.hpp"
#include "base/support/crypto.hpp"
#include "base/support/text.hpp"
#include "base/support/text_utf8_sequence.hpp"
#include "codex/cli/secret_redaction.hpp"
#include "memory/repo_identity.hpp"
#include "memory/unicode_text.hpp"
#include "proxy/core/time_text.hpp"

namespace larkspan::memory::collect {

namespace fs = std::filesystem;

namespace {

// Selects the list of the current group that takes the note lines; under None they are dropped.
enum class Section { None, Preferences, Knowledge, Failures };

/// One "# Task Group:" of MEMORY.md.
struct TaskGroup {
  std::string name;
  std::string scope;
  std::string applies_to;
  std::vector<std::string> knowledge;
  std::vector<std::string> failures;
  std::vector<std::string> preferences;
};

// Reads line by line with two pieces of state, the last group and the current section. Both are
// reset by headings alone, so a blank line ends neither a section nor a note.
std::vector<TaskGroup> parse_memory(std::string_view text) {
  std::vector<TaskGroup> groups;
  Section section = Section::None;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);

    // Tested before the general heading case, which would also match this line and only change the
    // section.
    if (line.size() >= 13 && line.starts_with("# Task Group:")) {
      groups.push_back(TaskGroup{std::string(text::trim(line.substr(13))), {}, {}, {}, {}, {}});
      section = Section::None;
      continue;
    }
    // A heading of any level sets the section, so an unknown one closes the section before it and
    // its notes are not collected.
    if (line.starts_with("#")) {
      std::string_view heading = line;
      while (heading.starts_with("#")) heading.remove_prefix(1);
      const std::string lower = text::ascii_lower(text::trim(heading));
      if (lower.size() >= 16 && lower.starts_with("user preferences"))
        section = Section::Preferences;
      else if (lower.size() >= 18 && lower.starts_with("reusable knowledge"))
        section = Section::Knowledge;
      else if (lower.size() >= 16 && lower.starts_with("failures and how"))
        section = Section::Failures;
      else
        section = Section::None;
      continue;
    }
    // Lines before the first task group belong to nothing; the check also keeps `back()` off an
    // empty list.
    if (groups.empty()) continue;
    auto& group = groups.back();
    // The first non-empty value wins. A repeated line is still consumed here, so it cannot be
    // joined to a note as continuation text.
    if (line.size() >= 6 && line.starts_with("scope:")) {
      if (group.scope.empty()) group.scope = std::string(text::trim(line.substr(6)));
      continue;
    }
    if (line.size() >= 11 && line.starts_with("applies_to:")) {
      if (group.applies_to.empty()) group.applies_to = std::string(text::trim(line.substr(11)));
      continue;
    }
    std::vector<std::string>* list = section == Section::Preferences ? &group.preferences
                                     : section == Section::Knowledge ? &group.knowledge
                                     : section == Section::Failures  ? &group.failures
                                                                     : nullptr;
    if (list == nullptr) continue;
    const std::string_view rest = unicode::trim_start(line);
    if (rest.size() >= 2 && (rest.starts_with("- ") || rest.starts_with("* "))) {
      list->emplace_back(text::trim(rest.substr(2)));
    } else if (!rest.empty() && !list->empty()) {
      // A line without a bullet continues the note above it: "- run tests" followed by "  before
      // pushing" becomes "run tests before pushing". Before the first bullet there is nothing to
      // continue and the line is dropped.
      list->back() += ' ';
      list->back().append(rest);
    }
  }
  return groups;
}

/// Keeps only letters, digits and "-./\_~" at both ends of a hint piece.
std::string_view strip_piece(std::string_view piece) {
  const auto keeps = [](std::string_view c) {
    return unicode::is_letter_or_digit(c) ||
           (c.size() == 1 && std::string_view("-./\\_~").find(c[0]) != std::string_view::npos);
  };
  while (!piece.empty()) {
    const auto len = unicode::char_length(piece, 0);
    if (keeps(piece.substr(0, len))) break;
    piece.remove_prefix(len);
  }
  while (!piece.empty()) {
    // Steps back over UTF-8 continuation bytes, at most to a four-byte sequence, so the last
    // character is tested and removed whole.
    std::size_t at = piece.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(piece[at]) & 0xC0) == 0x80 && piece.size() - at < 4) --at;
    if (keeps(piece.substr(at))) break;
    piece.remove_suffix(piece.size() - at);
  }
  return piece;
}

// The error code form does not throw, so a folder that cannot be examined counts as not existing.
bool is_existing_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

/// The working folders a task group's applies_to names.
std::vector<fs::path> group_folders(std::string_view applies_to) {
  // Narrows the hint to the part after "cwd=" and before "reuse_rule=": "cwd=/w/app; reuse_rule=x"
  // leaves "/w/app;". Without these marks the whole text is searched.
  std::string_view hint = applies_to;
  if (const auto cwd = hint.find("cwd="); cwd != std::string_view::npos) hint = hint.substr(cwd + 4);
  if (const auto rule = hint.find("reuse_rule="); rule != std::string_view::npos) hint = hint.substr(0, rule);

  // The whole hint is tried as one folder first, because the split below would break a path that
  // contains spaces.
  std::string_view candidate = text::trim(hint);
  while (candidate.ends_with(';')) candidate.remove_suffix(1);
  candidate = text::trim(candidate);
  if (!candidate.empty()) {
    const fs::path path{std::string(candidate)};
    if (path.is_absolute() && is_existing_dir(path)) return {path};
  }

  std::vector<fs::path> found;
  // The first two folders found serve as parents for bare names: in "/w/app, tools" the second
  // piece is looked up as "/w/app/tools". A name that comes before any absolute folder therefore
  // finds nothing.
  std::vector<fs::path> bases;
  std::size_t start = 0;
  while (start <= hint.size()) {
    const auto end = hint.find_first_of(" \t,;", start);
    const std::string_view raw =
        hint.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? hint.size() + 1 : end + 1;
    const std::string_view piece = strip_piece(raw);
    // Stops adding at eight folders; the remaining pieces are passed over.
    if (piece.empty() || found.size() >= 8) continue;
    const fs::path as_path{std::string(piece)};
    std::vector<fs::path> candidates;
    if (as_path.is_absolute()) {
      candidates.push_back(as_path);
    } else if (piece.find_first_of("/\\") != std::string_view::npos) {
      // A relative path with a separator is not resolved, only single names are.
      continue;
    } else {
      for (const auto& base : bases) candidates.push_back(base / as_path);
    }
    for (const auto& path : candidates) {
      // Parents are tried in the order found, and the first existing folder not yet listed is
      // taken for this piece.
      if (!is_existing_dir(path) || std::find(found.begin(), found.end(), path) != found.end()) continue;
      if (path.is_absolute() && bases.size() < 2 &&
          std::find(bases.begin(), bases.end(), path) == bases.end())
        bases.push_back(path);
      found.push_back(path);
      break;
    }
  }
  return found;
}

/// A note's text without a trailing "[Task 1, 2]" reference.
std::string_view without_task_reference(std::string_view item) {
  item = unicode::trim_end(item);
  if (!item.ends_with(']')) return item;
  const auto open = item.rfind('[');
  if (open == std::string_view::npos) return item;
  const std::string_view inside = item.substr(open + 1, item.size() - open - 2);
  if (inside.size() < 5 || !inside.starts_with("Task ")) return item;
  // Only digits, spaces and commas may follow "Task ", so "[Task 1, 2]" is removed while "[Task
  // A]" stays part of the note.
  if (inside.substr(5).find_first_not_of("0123456789 ,") != std::string_view::npos) return item;
  return unicode::trim_end(item.substr(0, open));
}

void add_unique(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

std::string system_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

/// MEMORY.md is notes for a model's context: a file past this is not one.
constexpr std::uint64_t kMaxMemoryFileBytes = 8 * 1024 * 1024;

/// The file's text; none when it does not exist; else the failure text.
std::expected<std::optional<std::string>, std::string> read_memory_file(const fs::path& path) {
  const auto failed = [&](int error) {
    return std::unexpected(fmt::format("read {}: {}", path.string(), system_error_text(error)));
  };
  auto read = files::read_file_if_exists(path, kMaxMemoryFileBytes);
  if (!read) {
    if (read.error().fault == files::ReadFault::Io) return failed(read.error().code.value());
    return std::unexpected(fmt::format("read {}: {}", path.string(), read.error().message()));
  }
  // No file is a success without text, which `collect_notes` turns into zero groups.
  if (!*read) return std::optional<std::string>();
  std::string text = std::move(**read);
  if (!text::is_valid_utf8(text))
    return std::unexpected(fmt::format("read {}: stream did not contain valid UTF-8", path.string()));
  return std::optional<std::string>(std::move(text));
}

}  // namespace

fs::path memory_file(const fs::path& codex_home) { return codex_home / "memories" / "MEMORY.md"; }

std::string entry_id(std::string_view text) {
  std::string normal;
  // Runs of white space become one space and ASCII case is ignored, so "Use  Ninja" and "use
  // ninja" get the same id.
  for (const auto piece : unicode::split_white(text)) {
    if (!normal.empty()) normal += ' ';
    normal.append(piece);
  }
  return crypto::sha256_hex(text::ascii_lower(normal)).substr(0, 12);
}

std::string redact_text(std::string_view text) { return codex_cli::redact_secrets(text); }

bool redact_json_strings(boost::json::value& value) {
  bool changed = false;
  if (auto* s = value.if_string()) {
    auto redacted = redact_text(*s);
    if (redacted != std::string_view(*s)) {
      *s = redacted;
      changed = true;
    }
  } else if (auto* array = value.if_array()) {
    // The recursive call stands left of `||`; the other way round, the first change would
    // short-circuit and leave later items unredacted.
    for (auto& item : *array) changed = redact_json_strings(item) || changed;
  } else if (auto* object = value.if_object()) {
    for (auto& member : *object) changed = redact_json_strings(member.value()) || changed;
  }
  return changed;
}

std::string truncate_chars(std::string_view text, std::size_t limit) {
  // The limit counts characters, not bytes, and the ellipsis comes on top: a cut at 1200 can give
  // 1201 characters.
  if (unicode::char_count(text) <= limit) return std::string(text);
  std::string out(unicode::trim_end(larkspan::text::first_chars(text, limit)));
  out += "\u2026";
  return out;
}

std::expected<CollectionResult, std::string> collect_notes(const fs::path& codex_home,
                                                           const fs::path& user_home) {
  const fs::path path = memory_file(codex_home);
  auto read = read_memory_file(path);
  if (!read) return std::unexpected(std::move(read.error()));
  CollectionResult result;
  result.generated_at = proxy::core::rfc3339_utc_now();
  const auto groups = read->has_value() ? parse_memory(**read) : std::vector<TaskGroup>{};
  result.groups_total = groups.size();

  const std::string home = text::lossy_utf8(user_home.string());
  std::vector<std::string> skipped;
  std::map<std::string, std::size_t> repo_index;  // repo -> index in result.repos

  for (const auto& group : groups) {
    // Preferences are counted and never collected. The count comes before the check below, so it
    // includes groups that have no other notes.
    result.preferences_excluded += group.preferences.size();
    if (group.knowledge.empty() && group.failures.empty()) continue;

    // Buckets of this group: repository identity and its display forms, in creation order.
    std::vector<std::pair<RepoIdentity, std::vector<std::string>>> buckets;
    for (const auto& folder : group_folders(group.applies_to)) {
      const std::string shown = display_path(text::lossy_utf8(folder.string()), home);
      const auto identity = git_origin_url_read(folder);
      // A folder without a readable origin is listed as skipped, once per shown form, and does not
      // stop the group's other folders.
      if (!identity) {
        add_unique(skipped, shown);
        continue;
      }
      // Folders of the same repository share a bucket, so the group's notes are handled once for
      // it and only the folder list grows.
      auto bucket = std::find_if(buckets.begin(), buckets.end(),
                                 [&](const auto& b) { return b.first.repo == identity->repo; });
      if (bucket == buckets.end()) {
        buckets.emplace_back(*identity, std::vector<std::string>{});
        bucket = std::prev(buckets.end());
      }
      add_unique(bucket->second, shown);
    }
    // With no repository to hold them, the group's notes are left out and it is not counted as
    // matched.
    if (buckets.empty()) continue;
    ++result.groups_matched;

    // Redaction runs before the cut, since a secret cut in half might no longer match its rule.
    const std::string label = truncate_chars(redact_text(display_path(group.name, home)), kMaxLabelChars);
    for (const auto& [identity, shown] : buckets) {
      // The map stores positions rather than references, because `push_back` can move the
      // repositories. The positions hold only until the sort at the end.
      auto [it, created] = repo_index.try_emplace(identity.repo, result.repos.size());
      if (created) result.repos.push_back(CollectedRepo{identity.repo, identity.slug, {}, {}});
      auto& repo = result.repos[it->second];
      for (const auto& dir : shown) add_unique(repo.local_dirs, dir);

      // Knowledge goes in before failures, so when a repository fills up, the failures of the
      // current group are the first to be left out.
      for (const auto& [kind, items] : {std::pair{EntryKind::Knowledge, &group.knowledge},
                                        std::pair{EntryKind::Failure, &group.failures}}) {
        for (const auto& item : *items) {
          // True once the repository holds `kMaxEntriesPerRepo` notes, counted across all groups.
          if (repo.entries.size() > kMaxEntriesPerRepo - 1) break;
          const std::string cleaned(
              text::trim(redact_text(display_path(without_task_reference(item), home))));
          // The size is in bytes: "use git" with 7 is dropped, while three Chinese characters of
          // three bytes each pass with 9.
          if (cleaned.size() <= 7) continue;
          std::string note = truncate_chars(cleaned, kMaxNoteChars);
          // Taken from the redacted and shortened text, so a change to those rules or to
          // `kMaxNoteChars` also changes the ids of affected notes.
          std::string id = entry_id(note);
          // Within a repository the first note with an id wins and keeps its kind and label; the
          // same note may still appear in another repository.
          if (std::any_of(repo.entries.begin(), repo.entries.end(),
                          [&](const auto& e) { return e.id == id; }))
            continue;
          repo.entries.push_back(CollectedEntry{std::move(id), kind, std::move(note), label});
        }
      }
    }
  }

  // The full number is stored before the examples are cut down to `kMaxSkippedExamples`.
  result.skipped_dirs = skipped.size();
  if (skipped.size() > kMaxSkippedExamples) skipped.resize(kMaxSkippedExamples);
  result.skipped_examples = std::move(skipped);
  std::stable_sort(result.repos.begin(), result.repos.end(),
                   [](const CollectedRepo& a, const CollectedRepo& b) {
                     // Repositories with the most notes come first, and equal counts are ordered
                     // by name, which makes the order repeatable.
                     if (a.entries.size() != b.entries.size()) return a.entries.size() > b.entries.size();
                     return a.repo < b.repo;
                   });
  return result;
}

}  // namespace larkspan::memory::collect
