/*
 * Builds the plan's session items from rollout file paths. `collect_session_group` parses each
 * file name, merges files of the same thread into one item, and joins the database rows for label,
 * activity and descendants; `collect_conflict_copies` takes the files the parser refuses for their
 * conflict mark. Label text is made valid UTF-8 before it is squeezed, since the character decoder
 * does no checking. Files are only inspected, and one that cannot be read still gets its item.
 */
#include "sessions/cleanup/session_items.hpp"

#include <sys/stat.h>

#include <cctype>
#include <ctime>
#include <unordered_map>
#include <unordered_set>

#include "base/support/text.hpp"
#include "sessions/cleanup/disk_walk.hpp"

namespace larkspan::sessions::cleanup {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

constexpr std::string_view kRolloutPrefix = "rollout-";
constexpr std::string_view kConflictMark = ".conflict-";
constexpr std::size_t kIdLength = 36;
constexpr std::size_t kLabelChars = 80;

// Only the length and the alphabet are checked, not where the hyphens stand. The cast is needed
// because `isxdigit` is undefined for negative `char` values.
bool is_id_text(std::string_view text) {
  if (text.size() != kIdLength) return false;
  for (const char c : text) {
    if (c != '-' && !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Empty text reads as 0 and there is no overflow check; the callers pass two or four characters,
// so the value stays at or below 9999.
std::optional<int> digits(std::string_view text) {
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

/// Reads "YYYY-mm-ddTHH-MM-SS" in the local time zone; nothing when it is no valid
/// time or names no single instant (skipped or repeated by a clock change).
std::optional<Clock::time_point> local_name_time(std::string_view text) {
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != '-' ||
      text[16] != '-')
    return std::nullopt;
  const auto year = digits(text.substr(0, 4));
  const auto month = digits(text.substr(5, 2));
  const auto day = digits(text.substr(8, 2));
  const auto hour = digits(text.substr(11, 2));
  const auto minute = digits(text.substr(14, 2));
  const auto second = digits(text.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // `ok()` refuses dates such as February 30. Hour, minute and second need their own checks
  // because `mktime` would silently carry 25:00 over into the next day.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  std::optional<std::time_t> found;
  // Tries the wall time once as standard and once as daylight time. In an autumn change where
  // 02:30 occurs twice, both readings survive the check below one hour apart, and the name is
  // refused. On an ordinary day only the reading with the offset in force comes back unchanged.
  for (const int dst : {0, 1}) {
    std::tm fields{};
    fields.tm_year = *year - 1900;
    fields.tm_mon = *month - 1;
    fields.tm_mday = *day;
    fields.tm_hour = *hour;
    fields.tm_min = *minute;
    fields.tm_sec = *second;
    fields.tm_isdst = dst;
    const std::time_t at = std::mktime(&fields);
    std::tm back{};
    if (at == static_cast<std::time_t>(-1) || ::localtime_r(&at, &back) == nullptr) continue;
    // mktime moves a time that does not exist with this offset; keep only exact readings.
    if (back.tm_year != *year - 1900 || back.tm_mon != *month - 1 || back.tm_mday != *day ||
        back.tm_hour != *hour || back.tm_min != *minute || back.tm_sec != *second)
      continue;
    if (found && *found != at) return std::nullopt;  // the wall time happens twice
    found = at;
  }
  if (!found) return std::nullopt;
  return Clock::from_time_t(*found);
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

/// The code point at the start of valid UTF-8 text and its length.
std::pair<char32_t, std::size_t> next_char(std::string_view s) {
  // Bytes are read without bounds checks, so the text must be non-empty and must not end inside a
  // character. Example: C3 A9 has a lead below E0, so (0x03 << 6) | 0x29 gives 0xE9, "é", with
  // length 2.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return {lead, 1};
  if (lead < 0xE0) return {static_cast<char32_t>(((lead & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  if (lead < 0xF0)
    return {static_cast<char32_t>(((lead & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)), 3};
  return {static_cast<char32_t>(((lead & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                                (b(3) & 0x3F)),
          4};
}

/// The words of the text joined with single spaces, stopping once 80 characters are
/// reached; longer results keep 80 characters and get "…".
std::string squeeze_words(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  bool in_word = false;
  bool stop = false;
  while (!text.empty() && !stop) {
    const auto [c, len] = next_char(text);
    if (is_unicode_whitespace(c)) {
      // The stop is only tested at white space, so a long last word is still read to its end and
      // trimmed by the cut below.
      if (in_word && chars >= kLabelChars) stop = true;  // the word just ended: the text is long enough
      in_word = false;
    } else {
      // The space is written before the next word rather than after the last one, so white space
      // at either end of the text leaves nothing behind.
      if (!in_word && !out.empty()) {
        out += ' ';
        ++chars;
      }
      in_word = true;
      out.append(text.substr(0, len));
      ++chars;
    }
    text.remove_prefix(len);
  }
  if (chars <= kLabelChars) return out;
  // Finds the byte length of the first 80 characters, so that `resize` cannot split a multi-byte
  // one: 80 times "é" gives a cut of 160.
  std::size_t cut = 0;
  for (std::size_t kept = 0; kept < kLabelChars; ++kept)
    cut += next_char(std::string_view(out).substr(cut)).second;
  out.resize(cut);
  out += "\xE2\x80\xA6";
  return out;
}

// Walks the spawn edges with a stack, so deep chains need no recursion. `seen` starts with the
// thread itself: cycles end, and a thread is never its own descendant. With A→B,C, B→D and C→E the
// result for A is B, C, E, D, because C is popped before B.
std::vector<std::string> thread_descendants(const std::string& thread_id, const ThreadInfo& info) {
  std::vector<std::string> found;
  std::unordered_set<std::string> seen{thread_id};
  std::vector<std::string> stack{thread_id};
  while (!stack.empty()) {
    const std::string parent = std::move(stack.back());
    stack.pop_back();
    const auto children = info.children.find(parent);
    if (children == info.children.end()) continue;
    for (const auto& child : children->second) {
      if (!seen.insert(child).second) continue;
      found.push_back(child);
      stack.push_back(child);
    }
  }
  return found;
}

// Absent times are skipped; the result is absent only when all of them are.
std::optional<Clock::time_point> latest(std::initializer_list<std::optional<Clock::time_point>> times) {
  std::optional<Clock::time_point> best;
  for (const auto& t : times) {
    if (t && (!best || *t > *best)) best = t;
  }
  return best;
}

}  // namespace

// Peels the name from both ends: prefix, then suffix, leaving 19 characters of time, a hyphen and
// the ids. Any mismatch gives nothing, and so does a time that `local_name_time` refuses.
std::optional<RolloutName> parse_rollout_name(std::string_view name) {
  if (name.find(kConflictMark) != std::string_view::npos || !name.starts_with(kRolloutPrefix))
    return std::nullopt;
  name.remove_prefix(kRolloutPrefix.size());
  if (name.ends_with(".jsonl.zst")) {
    name.remove_suffix(10);
  } else if (name.ends_with(".jsonl")) {
    name.remove_suffix(6);
  } else {
    return std::nullopt;
  }
  // 19 characters of time, the hyphen and at least one id character make 21; this keeps the index
  // and the `substr` calls below in range.
  if (name.size() < 21 || name[19] != '-') return std::nullopt;
  const std::string_view ids = name.substr(20);
  const bool one_id = is_id_text(ids);
  // Two ids take 36 + 1 + 36 = 73 characters, joined by an underscore.
  const bool two_ids = ids.size() == 2 * kIdLength + 1 && ids[kIdLength] == '_' &&
                       is_id_text(ids.substr(0, kIdLength)) && is_id_text(ids.substr(kIdLength + 1));
  if (!one_id && !two_ids) return std::nullopt;
  const auto started = local_name_time(name.substr(0, 19));
  if (!started) return std::nullopt;
  // With two ids the first one names the thread; the second is only checked for its form. The
  // month is the first seven characters, such as "2024-05".
  return RolloutName{std::string(ids.substr(0, kIdLength)), std::string(name.substr(0, 7)), *started};
}

std::string thread_label(const ThreadRow& thread) {
  std::string chosen;
  // A title of nothing but white space counts as missing, so the first message gets its turn.
  if (thread.title && !text::trim(text::lossy_utf8(*thread.title)).empty()) {
    chosen = text::lossy_utf8(*thread.title);
  } else if (thread.first_user_message) {
    chosen = text::lossy_utf8(*thread.first_user_message);
  }
  return squeeze_words(chosen);
}

// The first file seen for a thread creates its item and later ones add to it, so items come out in
// order of first appearance. `by_thread` holds positions, not pointers, because `items` may
// reallocate as it grows.
std::vector<CleanItem> collect_session_group(std::string_view group_id, const std::vector<fs::path>& rollouts,
                                             const ThreadInfo& threads, Clock::time_point now) {
  std::vector<CleanItem> items;
  std::unordered_map<std::string, std::size_t> by_thread;
  for (const auto& file : rollouts) {
    const std::string file_name = file.filename().string();
    auto name = parse_rollout_name(file_name);
    if (!name) continue;
    struct stat metadata {};
    // When `stat` fails the file still counts, with size 0 and no modification time.
    const bool readable = ::stat(file.c_str(), &metadata) == 0;
    const std::uint64_t size = readable ? static_cast<std::uint64_t>(metadata.st_size) : 0;
    const std::optional<Clock::time_point> modified =
        readable ? std::optional(modification_time(metadata)) : std::nullopt;

    // A further file adds its size and path and can turn `recent` on, never off. Label, month,
    // shown path and time stay those of the first file, so the order of `rollouts` decides them.
    if (const auto known = by_thread.find(name->thread_id); known != by_thread.end()) {
      CleanItem& item = items[known->second];
      item.bytes += size;
      item.reclaimable_bytes += size;
      item.paths.push_back(file);
      if (modified && within_recent_window(*modified, now)) item.recent = true;
      continue;
    }

    CleanItem item;
    item.id = std::string(group_id) + ":" + name->thread_id;
    item.path = display_path(file);
    item.paths = {file};
    item.bytes = item.reclaimable_bytes = size;
    item.month = name->month;
    const auto row = threads.threads.find(name->thread_id);
    const ThreadRow* thread = row == threads.threads.end() ? nullptr : &row->second;
    item.label = thread ? thread_label(*thread) : std::string();
    if (item.label.empty()) item.label = file_name;
    // The name's own time is present for each parsed name, so an item gets a time even without a
    // readable file or a database row.
    const auto modified_at = latest({modified, thread ? thread->last_activity : std::nullopt, name->started});
    if (modified_at) item.modified_at = plan_time_text(*modified_at);
    item.descendants = thread_descendants(name->thread_id, threads);
    // Activity in any descendant makes the whole item recent, even when the thread's own times are
    // old.
    for (const auto& child : item.descendants) {
      const auto child_row = threads.threads.find(child);
      if (child_row != threads.threads.end() && child_row->second.last_activity &&
          within_recent_window(*child_row->second.last_activity, now)) {
        item.recent = true;
      }
    }
    if (!item.recent && modified_at) item.recent = within_recent_window(*modified_at, now);
    item.thread_id = name->thread_id;
    // Must come before the `push_back`: at this point `items.size()` is the position the new item
    // will take.
    by_thread.emplace(name->thread_id, items.size());
    items.push_back(std::move(item));
  }
  return items;
}

// Takes names with both the prefix and the conflict mark, which `parse_rollout_name` refuses, so
// no file lands in both kinds of item. Copies are not merged by thread, and the rest of the name
// is not checked.
std::vector<CleanItem> collect_conflict_copies(std::string_view group_id,
                                               const std::vector<fs::path>& rollouts) {
  std::vector<CleanItem> items;
  for (const auto& file : rollouts) {
    const std::string name = display_path(file.filename());
    if (!name.starts_with(kRolloutPrefix) || name.find(kConflictMark) == std::string::npos) continue;
    CleanItem item;
    item.id = std::string(group_id) + ":" + name;
    item.label = name;
    item.path = display_path(file);
    item.paths = {file};
    item.bytes = item.reclaimable_bytes = path_size(item.paths);
    if (const auto modified = modification_time(file)) item.modified_at = plan_time_text(*modified);
    // The seven bytes after "rollout-", when they are whole characters.
    if (name.size() >= 15) {
      const auto continuation = [&](std::size_t at) {
        return at < name.size() && (static_cast<unsigned char>(name[at]) & 0xC0) == 0x80;
      };
      // "rollout-" fills bytes 0 to 7, so the slice is bytes 8 to 14. A continuation byte at 8 or
      // 15 would mean that the slice starts or ends inside a character; the month is then left
      // unset. A name of exactly 15 bytes passes, since position 15 is past its end.
      if (!continuation(8) && !continuation(15)) item.month = name.substr(8, 7);
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace larkspan::sessions::cleanup
