/*
 * Builds the clean-up groups with their items, sizes and times by running the rows of kGroups one
 * after another. build_clean_plan gathers the rollout files first, then hands the same PlanInputs
 * to each row's collector. The collectors here pick entries by name, kind or age and turn them
 * into items through file_item, while the session and conflict rows call collect_session_group and
 * collect_conflict_copies. Each group is then sorted and its sums are added up from its items.
 */
#include "sessions/cleanup/plan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "base/config/paths.hpp"
#include "proxy/core/time_text.hpp"
#include "sessions/cleanup/disk_walk.hpp"
#include "sessions/cleanup/session_items.hpp"
#include "sessions/cleanup/thread_rows.hpp"

namespace larkspan::sessions::cleanup {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

/// What the group collectors read: the homes, both session folders' rollout files and
/// the thread information (read once, on first use).
struct PlanInputs {
  const CleanHomes& homes;
  std::vector<fs::path> sessions;
  std::vector<fs::path> archived;
  std::optional<ThreadInfo> thread_info;

  const ThreadInfo& threads() {
    // Both session rows call this; the second gets the stored value. The returned reference lasts
    // as long as this object.
    if (!thread_info) thread_info = read_thread_info(homes.codex_home);
    return *thread_info;
  }
};

using Collector = std::vector<CleanItem> (*)(std::string_view group_id, PlanInputs& inputs);

/// The fixed description of one group; its items come from `collect`.
struct GroupRule {
  std::string_view id;
  std::string_view owner;
  CleanAction action;
  bool requires_codex_stopped;
  bool exportable;
  // A plain function pointer, so the lambdas in kGroups cannot capture; what they need comes in
  // through PlanInputs.
  Collector collect;
};

/// An item of named paths: size walked, modification time of the first path.
CleanItem file_item(std::string_view group_id, std::string name, std::vector<fs::path> paths,
                    bool reclaimable) {
  CleanItem item;
  // The id is made while name still holds its text, since the next line moves it away. For group
  // larkspanLogs and name lk-dev_1.log it is larkspanLogs:lk-dev_1.log.
  item.id = std::string(group_id) + ":" + name;
  item.label = std::move(name);
  item.path = paths.empty() ? std::string() : display_path(paths.front());
  item.bytes = path_size(paths);
  item.reclaimable_bytes = reclaimable ? item.bytes : 0;
  if (!paths.empty()) {
    if (const auto modified = modification_time(paths.front())) item.modified_at = plan_time_text(*modified);
  }
  // Moved last, because the size, the path text and the time above are read from it.
  item.paths = std::move(paths);
  return item;
}

/// "logs_", one or more ASCII digits, ".sqlite".
bool is_log_database_name(std::string_view name) {
  constexpr std::string_view prefix = "logs_";
  constexpr std::string_view suffix = ".sqlite";
  // The size test demands at least one digit, as all_of is true for an empty range, and keeps the
  // subtraction below from wrapping. logs_.sqlite has 12 characters, 5 + 7, and fails;
  // logs_12.sqlite has 14, which leaves the two digits.
  if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() <= prefix.size() + suffix.size())
    return false;
  const auto number = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// The name without a database side-file ending, when it has one (first match of
/// "-wal", "-shm", "-journal").
std::optional<std::string_view> side_file_base(std::string_view name) {
  for (const std::string_view ending : {"-wal", "-shm", "-journal"}) {
    // The result is a view into name, so it is valid while the caller's string lives: a.db-wal
    // gives a.db.
    if (name.ends_with(ending)) return name.substr(0, name.size() - ending.size());
  }
  return std::nullopt;
}

// The entries of one of the program's own folders (backups, logs): none when the folder, or
// the data folder above it, is a link: what lies behind a link is not the program's to list
// or delete.
std::vector<DirEntry> own_folder_entries(const fs::path& folder) {
  // The parent needs its own test, because lstat on the folder still follows links in the leading
  // parts of its path. A missing folder ends here too.
  for (const auto& real : {folder.parent_path(), folder}) {
    const auto metadata = link_metadata(real);
    if (!metadata || !S_ISDIR(metadata->st_mode)) return {};
  }
  return list_dir_sorted(folder);
}

std::vector<CleanItem> database_backups(std::string_view id, const fs::path& backups) {
  std::vector<CleanItem> items;
  for (const auto& entry : own_folder_entries(backups)) {
    if (entry.is_plain_file() && entry.name.ends_with(".db"))
      items.push_back(file_item(id, display_path(entry.name), with_side_files(entry.path), true));
  }
  return items;
}

std::vector<CleanItem> other_backups(std::string_view id, const fs::path& backups) {
  std::vector<CleanItem> items;
  for (const auto& entry : own_folder_entries(backups)) {
    if (entry.name.ends_with(".db") || entry.name == ".DS_Store") continue;
    // A side file whose database is still there belongs to that database's item; a.db-wal shows up
    // here once a.db is gone.
    if (const auto base = side_file_base(entry.name); base && is_plain_file(backups / std::string(*base)))
      continue;
    if (!entry.metadata || entry.is_link()) continue;
    items.push_back(file_item(id, display_path(entry.name), {entry.path}, true));
  }
  return items;
}

std::vector<CleanItem> program_logs(std::string_view id, const fs::path& logs) {
  std::vector<CleanItem> items;
  for (const auto& entry : own_folder_entries(logs)) {
    if (entry.is_plain_file() && entry.name.starts_with("lk-dev_") && entry.name.ends_with(".log"))
      items.push_back(file_item(id, display_path(entry.name), {entry.path}, true));
  }
  return items;
}

std::vector<CleanItem> program_database(std::string_view id, const fs::path& database) {
  if (!is_plain_file(database)) return {};
  // Passing false shows the size but offers none of it as reclaimable, in line with the group's
  // action None.
  return {file_item(id, display_path(database.filename()), with_side_files(database), false)};
}

std::vector<CleanItem> stale_temp_files(std::string_view id, const fs::path& codex_home,
                                        Clock::time_point now) {
  std::vector<CleanItem> items;
  for (const auto& entry : list_dir_sorted(codex_home)) {
    // Leading dots are dropped before the prefix test, so hidden names match too. A name made of
    // dots alone gives npos, on which substr would throw, hence the empty view.
    const std::size_t first = entry.name.find_first_not_of('.');
    const std::string_view bare =
        first == std::string::npos ? std::string_view() : std::string_view(entry.name).substr(first);
    if (!bare.starts_with("codex-global-state.json.tmp") || !entry.metadata) continue;
    const auto modified = modification_time(*entry.metadata);
    // Exactly a day old is not stale yet, and neither is a time after now.
    if (modified >= now || now - modified <= kRecentWindow) continue;
    items.push_back(file_item(id, display_path(entry.name), {entry.path}, true));
  }
  return items;
}

std::vector<CleanItem> log_databases(std::string_view id, const fs::path& folder, bool vacuum) {
  std::vector<CleanItem> items;
  for (const auto& entry : list_dir_sorted(folder)) {
    if (!entry.is_plain_file() || !is_log_database_name(entry.name)) continue;
    CleanItem item = file_item(id, display_path(entry.name), with_side_files(entry.path), true);
    // Vacuuming gives back free pages and keeps the rest, so that figure replaces the full size;
    // min caps it at the item's bytes. With 10 MB on disk and 3 MB free, 3 MB is reclaimable.
    if (vacuum) item.reclaimable_bytes = std::min(free_page_bytes(entry.path), item.bytes);
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<CleanItem> codex_databases(std::string_view id, const fs::path& codex_home,
                                       bool (*matches)(std::string_view)) {
  std::vector<CleanItem> items;
  for (const auto& entry : list_dir_sorted(codex_home)) {
    if (entry.is_plain_file() && matches(entry.name))
      items.push_back(file_item(id, display_path(entry.name), with_side_files(entry.path), false));
  }
  return items;
}

std::vector<CleanItem> codex_caches(std::string_view id, const fs::path& codex_home) {
  std::vector<CleanItem> items;
  // The relative path serves as the name, so cache and plugins/cache get different ids.
  for (const char* relative : {"cache", ".tmp", "plugins/cache"}) {
    const fs::path folder = codex_home / relative;
    const auto metadata = link_metadata(folder);
    if (metadata && S_ISDIR(metadata->st_mode)) items.push_back(file_item(id, relative, {folder}, false));
  }
  return items;
}

// Row order is plan order. The ids also prefix item ids and name the folders in an export, so
// renaming one changes both. Keep the count in step with the rows: a missing row would be filled
// in with a null collector, which build_clean_plan would call.
constexpr std::array<GroupRule, 13> kGroups{{
    {"larkspanDbBackups", "larkspan", CleanAction::DeleteFiles, false, true,
     [](std::string_view id, PlanInputs& in) { return database_backups(id, in.homes.data_dir / "backups"); }},
    {"larkspanBackupOther", "larkspan", CleanAction::DeleteFiles, false, true,
     [](std::string_view id, PlanInputs& in) { return other_backups(id, in.homes.data_dir / "backups"); }},
    {"larkspanLogs", "larkspan", CleanAction::DeleteFiles, false, true,
     [](std::string_view id, PlanInputs& in) { return program_logs(id, in.homes.data_dir / "logs"); }},
    {"larkspanDatabase", "larkspan", CleanAction::None, false, false,
     [](std::string_view id, PlanInputs& in) { return program_database(id, in.homes.database_path); }},
    {"codexSessions", "codex", CleanAction::DeleteSession, false, true,
     [](std::string_view id, PlanInputs& in) {
       return collect_session_group(id, in.sessions, in.threads(), in.homes.now);
     }},
    {"codexArchivedSessions", "codex", CleanAction::DeleteSession, false, true,
     [](std::string_view id, PlanInputs& in) {
       return collect_session_group(id, in.archived, in.threads(), in.homes.now);
     }},
    {"codexSessionConflicts", "larkspan", CleanAction::DeleteFiles, false, true,
     [](std::string_view id, PlanInputs& in) {
       // Copies from both session folders share one group; build_clean_plan sorts them by path
       // afterwards, so they end up interleaved.
       auto items = collect_conflict_copies(id, in.sessions);
       auto archived = collect_conflict_copies(id, in.archived);
       items.insert(items.end(), std::make_move_iterator(archived.begin()),
                    std::make_move_iterator(archived.end()));
       return items;
     }},
    {"codexStaleTemp", "codex", CleanAction::DeleteFiles, false, false,
     [](std::string_view id, PlanInputs& in) {
       return stale_temp_files(id, in.homes.codex_home, in.homes.now);
     }},
    {"codexLogDb", "codex", CleanAction::Vacuum, true, false,
     [](std::string_view id, PlanInputs& in) { return log_databases(id, in.homes.codex_home, true); }},
    {"codexLegacyLogDb", "codex", CleanAction::DeleteFiles, true, false,
     [](std::string_view id, PlanInputs& in) {
       return log_databases(id, in.homes.codex_home / "sqlite", false);
     }},
    {"codexThreadHistory", "codex", CleanAction::None, false, false,
     [](std::string_view id, PlanInputs& in) {
       return codex_databases(id, in.homes.codex_home, [](std::string_view name) {
         return name.starts_with("thread_history_") && name.ends_with(".sqlite");
       });
     }},
    {"codexState", "codex", CleanAction::None, false, false,
     [](std::string_view id, PlanInputs& in) {
       return codex_databases(id, in.homes.codex_home, [](std::string_view name) {
         // Leaves out the prefixes that the log and thread history rows look for, so a file is not
         // counted in two groups.
         return name.ends_with(".sqlite") && !name.starts_with("logs_") &&
                !name.starts_with("thread_history_");
       });
     }},
    {"codexCaches", "codex", CleanAction::None, false, false,
     [](std::string_view id, PlanInputs& in) { return codex_caches(id, in.homes.codex_home); }},
}};

}  // namespace

CleanHomes resolve_homes() {
  CleanHomes homes;
  const char* codex_home = std::getenv("CODEX_HOME");
  // An empty variable counts as unset; without the test it would give an empty path.
  homes.codex_home =
      codex_home != nullptr && *codex_home != '\0' ? fs::path(codex_home) : config::get_home_dir() / ".codex";
  homes.data_dir = config::get_app_config_dir();
  homes.database_path = config::get_database_path();
  homes.now = Clock::now();
  return homes;
}

bool within_recent_window(Clock::time_point at, Clock::time_point now) {
  // A time 86,400 seconds back is recent, one 86,401 seconds back is not.
  return at > now || now - at <= kRecentWindow;
}

std::string plan_time_text(Clock::time_point at) { return proxy::core::rfc3339_utc(at); }

std::vector<CleanGroup> build_clean_plan(const CleanHomes& homes) {
  // Collected up front because the session rows and the conflict row share these lists. The thread
  // information starts empty and is read when a row asks.
  PlanInputs inputs{homes, collect_rollout_files(homes.codex_home / "sessions"),
                    collect_rollout_files(homes.codex_home / "archived_sessions"), std::nullopt};
  std::vector<CleanGroup> groups;
  groups.reserve(kGroups.size());
  for (const GroupRule& rule : kGroups) {
    CleanGroup group;
    group.id = std::string(rule.id);
    group.owner = std::string(rule.owner);
    group.action = rule.action;
    group.requires_codex_stopped = rule.requires_codex_stopped;
    group.exportable = rule.exportable;
    group.items = rule.collect(rule.id, inputs);
    // Sorts by the displayed text; items with equal paths keep the order their collector gave.
    std::stable_sort(group.items.begin(), group.items.end(),
                     [](const CleanItem& a, const CleanItem& b) { return a.path < b.path; });
    for (const auto& item : group.items) {
      group.bytes += item.bytes;
      group.reclaimable_bytes += item.reclaimable_bytes;
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

}  // namespace larkspan::sessions::cleanup
