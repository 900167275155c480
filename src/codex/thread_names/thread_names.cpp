/*
 * Turns thread ids and alias ids into thread names by means of two cached maps. An alias is first
 * resolved to a thread id through the rollout file names, then the thread id is looked up among
 * the names read from the index. Both maps and their freshness marks are shared state, refreshed
 * and read under one mutex held for the whole call. Neither map remembers which folder it came
 * from, so one cache should serve a single Codex folder.
 */
#include "codex/thread_names/thread_names.hpp"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <ctime>
#include <fstream>
#include <sstream>

#include "base/config/files.hpp"
#include "base/support/json_read.hpp"
#include "base/support/text.hpp"
#include "codex/config/codex_config.hpp"

namespace larkspan::codex_thread_names {
namespace {

namespace fs = std::filesystem;

// Tests only length and alphabet: 16 or more hex digits or hyphens, with no check of where the
// hyphens stand.
bool id_text(std::string_view s) {
  if (s.size() < 16) return false;
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

std::unordered_map<std::string, std::string> read_index(const fs::path& file) {
  std::unordered_map<std::string, std::string> names;
  // One short JSON line per thread, read line by line: a name line is far below the line cap,
  // and an index past the whole-file cap is read no further. An index that is not UTF-8 text
  // names nothing.
  constexpr std::size_t kMaxIndexLine = 64 * 1024;
  constexpr std::uint64_t kMaxIndexBytes = 256 * 1024 * 1024;
  auto reader = files::LineReader::open(file, kMaxIndexLine);
  if (!reader) return names;
  // The cap is tested before each line, so the line that crosses it is still used. Reaching it
  // keeps the names gathered so far.
  while (reader->bytes_read() <= kMaxIndexBytes) {
    auto next = reader->next();
    if (!next || !*next) break;
    std::string_view line = **next;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // No UTF-8 sequence holds a line feed, so a line that is not UTF-8 is a file that is not.
    if (!text::is_valid_utf8(line)) return {};
    line = text::trim(line);
    if (line.empty()) continue;
    boost::system::error_code ec;
    auto value = json_read::parse(line, ec);
    // A malformed line costs only itself; the lines after it are still read.
    if (ec || !value.is_object()) continue;
    const auto& o = value.get_object();
    const auto id = o.find("id");
    const auto name = o.find("thread_name");
    if (id == o.end() || name == o.end() || !id->value().is_string() || !name->value().is_string()) continue;
    const auto trimmed = text::trim(name->value().get_string());
    // A blank name is skipped rather than stored, so an earlier name for the same id survives.
    // Otherwise the last line for an id wins.
    if (trimmed.empty()) continue;
    names[std::string(id->value().get_string())] = std::string(trimmed);
  }
  return names;
}

/// "YYYY/MM/DD" of the local calendar day `days_back` days before `today`.
std::string day_folder(std::chrono::system_clock::time_point today, int days_back) {
  const std::time_t t = std::chrono::system_clock::to_time_t(today);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The day may drop to zero or below; mktime carries it into the previous month. From 1 March,
  // two days back gives day -1, which becomes 27 February in a common year.
  tm.tm_mday -= days_back;
  tm.tm_hour = 12;  // away from daylight-saving edges
  tm.tm_isdst = -1;
  std::mktime(&tm);
  return fmt::format("{:04}/{:02}/{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> rollout_alias(std::string_view name) {
  // The length test comes before name[27] and guards the subtraction below: 35 is 28 leading
  // characters, at least one in the middle, and 6 for `.jsonl`.
  if (!name.starts_with("rollout-") || !name.ends_with(".jsonl") || name.size() < 35 || name[27] != '-') {
    return std::nullopt;
  }
  const auto middle = name.substr(28, name.size() - 28 - 6);
  const auto underscore = middle.find('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  const auto a = middle.substr(0, underscore);
  const auto b = middle.substr(underscore + 1);
  // Splitting at the first underscore is enough, because id_text refuses a second one left in `b`.
  if (!id_text(a) || !id_text(b)) return std::nullopt;
  return std::pair<std::string, std::string>{std::string(b), std::string(a)};
}

std::vector<ThreadAnswer> ThreadNameCache::read(const std::vector<ThreadRequest>& items,
                                                const fs::path& codex_dir,
                                                std::chrono::steady_clock::time_point now,
                                                std::chrono::system_clock::time_point today) {
  if (items.empty()) return {};
  std::lock_guard lock(mutex_);

  const auto index = codex_dir / "session_index.jsonl";
  std::error_code ec;
  // Taken before the index is read, so a write during the read shows up as a new time on the next
  // call.
  const auto mtime = fs::last_write_time(index, ec);
  // While the time can't be read, every call tries the index again, and names from a vanished file
  // don't linger.
  if (ec || !index_seen_ || !index_mtime_ || *index_mtime_ != mtime) {
    index_seen_ = true;
    index_mtime_ = ec ? std::nullopt : std::optional(mtime);
    names_ = read_index(index);
  }

  const bool alias_needed = std::any_of(items.begin(), items.end(),
                                        [](const ThreadRequest& r) { return !r.thread_id && r.alias_id; });
  // An alias that misses does not force a new scan: 59 seconds after the last one the old map
  // still answers, at 60 the folders are listed again.
  if (alias_needed && !(last_scan_ && now - *last_scan_ < std::chrono::seconds(60))) {
    last_scan_ = now;
    std::unordered_map<std::string, std::string> aliases;
    for (int back = 0; back < 3; ++back) {
      const auto folder = codex_dir / "sessions" / day_folder(today, back);
      std::error_code list_ec;
      // A missing day folder sets list_ec and is passed over, leaving the other days to be listed.
      for (fs::directory_iterator it(folder, list_ec), end; !list_ec && it != end; it.increment(list_ec)) {
        if (auto alias = rollout_alias(it->path().filename().string())) aliases[alias->first] = alias->second;
      }
    }
    aliases_ = std::move(aliases);
  }

  std::vector<ThreadAnswer> answers;
  answers.reserve(items.size());
  for (const auto& item : items) {
    ThreadAnswer answer;
    if (item.thread_id) {
      answer.thread_id = item.thread_id;
    } else if (item.alias_id) {
      // An unknown alias still yields an answer, with both fields empty, so answers stay aligned
      // with the requests.
      if (auto it = aliases_.find(*item.alias_id); it != aliases_.end()) answer.thread_id = it->second;
    }
    if (answer.thread_id) {
      if (auto it = names_.find(*answer.thread_id); it != names_.end()) answer.thread_name = it->second;
    }
    answers.push_back(std::move(answer));
  }
  return answers;
}

std::vector<ThreadAnswer> read_thread_names(const std::vector<ThreadRequest>& items) {
  if (items.empty()) return {};
  static ThreadNameCache cache;
  return cache.read(items, codex_config::get_codex_config_dir(), std::chrono::steady_clock::now(),
                    std::chrono::system_clock::now());
}

}  // namespace larkspan::codex_thread_names
