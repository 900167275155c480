/*
 * Reports on Codex's memories from its config, job database and files, and changes the two memory
 * models. The report is filled in stages, and a stage that cannot read its source leaves default
 * values instead of failing the whole. SQL groups the job rows, which are then folded into one
 * record per kind, with an error text looked up where failures are still current. Findings are
 * derived from the filled report, so they come last. The model change checks the offered list and
 * the saved policy first, and puts the old policy back when writing the config fails.
 */
#include "memory/health.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <set>
#include <system_error>

#include "base/support/text.hpp"
#include "base/support/text_utf8_sequence.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/feature_flags/codex_feature_flags.hpp"
#include "codex/runtime_policy/codex_runtime_policy.hpp"
#include "database/sqlite.hpp"
#include "memory/unicode_text.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"

namespace larkspan::memory::health {

namespace fs = std::filesystem;

namespace {

// True for a job later than the last success of its kind, or when that kind has no success. With a
// success at 100, a failure finished at 120 counts and one at 90 or 100 does not. A job with
// neither time counts as 0, so any success at 0 or later hides it. Needs the aliases j and s of
// the join below.
constexpr std::string_view kNewerThanSuccess =
    "(s.ok_at IS NULL OR COALESCE(j.finished_at, j.started_at, 0) > s.ok_at)";
// The subquery gives one row per kind, so the join cannot multiply the job counts; LEFT keeps
// kinds that have no finished success, with ok_at null.
constexpr std::string_view kLatestSuccessJoin =
    "LEFT JOIN (SELECT kind, MAX(finished_at) AS ok_at FROM jobs WHERE status = 'done' GROUP BY kind) s ON "
    "s.kind = "
    "j.kind";
constexpr std::size_t kMaxErrorChars = 400;

std::optional<std::int64_t> seconds_of(fs::file_time_type time) {
  const auto since = std::chrono::file_clock::to_sys(time).time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Tests the uncut duration: half a second before the epoch would already have been rounded to 0
  // seconds and pass as a valid time.
  if (since.count() < 0) return std::nullopt;
  return seconds;
}

/// Count, total size and newest time of the regular files directly inside a folder.
struct FileTotals {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::optional<std::int64_t> newest;

  // Adds to the running totals, so one object can sum several folders. A folder that cannot be
  // opened adds nothing.
  void add_folder(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (const auto& entry : it) {
      std::error_code kind_ec;
      // The link test is needed because is_regular_file follows links and would accept a link to a
      // file.
      if (entry.is_symlink(kind_ec) || !entry.is_regular_file(kind_ec)) continue;
      std::error_code size_ec;
      const auto size = entry.file_size(size_ec);
      ++count;
      // A file whose size cannot be read still counts, but adds no bytes.
      if (!size_ec) bytes += size;
      std::error_code time_ec;
      const auto time = entry.last_write_time(time_ec);
      if (!time_ec) newer(seconds_of(time));
    }
  }
  void newer(std::optional<std::int64_t> at) {
    if (at && (!newest || *at > *newest)) newest = at;
  }
};

// Maps null and negative values to 0; a plain cast would turn -1 into a huge unsigned count.
std::uint64_t non_negative(std::optional<std::int64_t> value) {
  return value && *value > 0 ? static_cast<std::uint64_t>(*value) : 0;
}

/// Reads the job groups into per-kind stats (kind order). A table that cannot be asked (no
/// `jobs` table, a column missing) leaves the list empty and counts as read, but only in a
/// file whose schema SQLite can read: a file that is not a database (or a damaged one) fails
/// its first statement the same way and is unreadable (false). A failure while reading the
/// rows, a value of the wrong type among them, fails the whole read (false): the groups read
/// before it would tell only part of the table.
bool read_jobs(database::Connection& conn, std::int64_t now, std::vector<MemoryJobStats>& jobs) {
  auto statement = conn.prepare(jobs_statement());
  if (!statement) {
    spdlog::warn("[CodexMemory] 读取记忆作业表失败: {}", statement.error().display());
    return conn.query_int("SELECT COUNT(*) FROM sqlite_master").has_value();
  }
  auto failed = [](const AppError& error) {
    spdlog::warn("[CodexMemory] 读取记忆作业表失败: {}", error.display());
    return false;
  };
  if (auto bound = statement->bind_all(now); !bound) return failed(bound.error());
  // Rows come per kind and status, so several rows fold into one entry here. Entries reach the
  // caller's list after the last row, which keeps it untouched when a read fails midway.
  std::map<std::string, MemoryJobStats> by_kind;
  while (true) {
    auto row = statement->step();
    if (!row) return failed(row.error());
    if (!*row) break;
    auto kind = statement->column_text(0);
    if (!kind) return failed(kind.error());
    auto status = statement->column_text(1);
    if (!status) return failed(status.error());
    auto count = statement->column_int(2);
    if (!count) return failed(count.error());
    // The order must match columns 3 to 7 of jobs_statement(); a change there has to be made here
    // too.
    std::optional<std::int64_t> sums[5];  // current, dead, stale, watermark, finished
    for (int i = 0; i < 5; ++i) {
      auto value = statement->column_opt_int(3 + i);
      if (!value) return failed(value.error());
      sums[i] = *value;
    }
    const auto& [current, dead, stale, watermark, finished] = sums;
    auto& stats = by_kind[*kind];
    stats.kind = *kind;
    const std::uint64_t n = non_negative(*count);
    // Errors add the current failures, not the row count: with 10 error rows of which 7 predate
    // the last success, error grows by 3. The other statuses add their full count.
    if (*status == "done")
      stats.done += n;
    else if (*status == "running")
      stats.running += n;
    else if (*status == "error")
      stats.error += non_negative(current);
    else
      stats.other += n;
    stats.dead += non_negative(dead);
    stats.stale_running += non_negative(stale);
    // The watermark column is 0 or 1 for the group, so an error or running row can still prove an
    // earlier success when no done row is left.
    if ((watermark && *watermark != 0) || (*status == "done" && *count > 0)) stats.succeeded = true;
    // Takes the newest finish of any status, failures included, so it is not the time of the last
    // success.
    if (finished && (!stats.last_finished_at || *finished > *stats.last_finished_at))
      stats.last_finished_at = finished;
  }
  for (auto& [kind, stats] : by_kind) jobs.push_back(std::move(stats));
  return true;
}

// Fills the time and text of the newest current failure that has a text. On any failure both stay
// unset, and the report goes on without them.
void read_last_error(database::Connection& conn, MemoryJobStats& stats) {
  const std::string sql = fmt::format(
      "SELECT j.finished_at, j.last_error FROM jobs j {} WHERE j.kind = ?1 AND j.status = 'error' AND "
      "j.last_error "
      "IS NOT NULL AND {} ORDER BY COALESCE(j.finished_at, 0) DESC LIMIT 1",
      kLatestSuccessJoin, kNewerThanSuccess);
  auto statement = conn.prepare(sql);
  if (!statement || !statement->bind_all(stats.kind)) return;
  auto row = statement->step();
  if (!row || !*row) return;
  auto finished = statement->column_opt_int(0);
  auto text = statement->column_text(1);
  if (!finished || !text) return;
  stats.last_error_at = *finished;
  stats.last_error = clean_last_error(*text);
}

std::optional<std::string> configured_value(const std::map<std::string, boost::json::value>& current,
                                            std::string_view key) {
  const auto found = current.find(std::string(key));
  // A value that is not a string is treated like a missing key, so the model then shows as not
  // configured.
  if (found == current.end() || !found->second.is_string()) return std::nullopt;
  return std::string(found->second.get_string());
}

}  // namespace

// Accepts digits with one optional leading plus: "memories_5.sqlite" and "memories_+5.sqlite" both
// give 5, while "memories_.sqlite" and "memories_5a.sqlite" give nothing.
std::optional<std::uint32_t> database_number(std::string_view name) {
  constexpr std::string_view kPrefix = "memories_";
  constexpr std::string_view kSuffix = ".sqlite";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix) || name.size() < kPrefix.size() + kSuffix.size())
    return std::nullopt;
  std::string_view number = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Digits alone can still overflow: 4294967295 is accepted, 4294967296 is out of range and gives
  // nothing.
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::optional<fs::path> find_memory_database(const fs::path& codex_home) {
  std::error_code ec;
  fs::directory_iterator it(codex_home, ec);
  if (ec) return std::nullopt;
  std::optional<std::pair<std::uint32_t, fs::path>> best;
  for (const auto& entry : it) {
    const auto number = database_number(entry.path().filename().string());
    if (!number) continue;
    // Compares numbers, not names, so memories_10 beats memories_9. When two names give the same
    // number, such as 5 and 05, the one listed later wins, and directory order is not fixed.
    if (!best || *number >= best->first) best.emplace(*number, entry.path());
  }
  if (!best) return std::nullopt;
  return best->second;
}

// One row per kind and status; ?1 is the current time in seconds. Dead means a current error with
// no retries left. Stale means a current running job whose lease ended before now: a lease equal
// to now still holds, and a null lease counts as 0. read_jobs reads the columns by position.
std::string jobs_statement() {
  return fmt::format(
      "SELECT j.kind, j.status, COUNT(*), SUM(CASE WHEN {0} THEN 1 ELSE 0 END), SUM(CASE WHEN j.status = "
      "'error' "
      "AND j.retry_remaining <= 0 AND {0} THEN 1 ELSE 0 END), SUM(CASE WHEN j.status = 'running' AND "
      "COALESCE(j.lease_until, 0) < ?1 AND {0} THEN 1 ELSE 0 END), MAX(j.last_success_watermark IS NOT "
      "NULL), "
      "MAX(j.finished_at) FROM jobs j {1} GROUP BY j.kind, j.status",
      kNewerThanSuccess, kLatestSuccessJoin);
}

// Hides what follows "/u/" up to the next slash or space: "/u/abc/v1" becomes "/u/<redacted>/v1".
// With nothing after the marker, no placeholder is added.
std::string clean_last_error(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto found = text.find("/u/", at);
    if (found == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, found + 3 - at));
    std::size_t end = found + 3;
    while (end < text.size()) {
      // Steps by whole characters, so a space of several bytes is recognised and no character is
      // split.
      const auto len = unicode::char_length(text, end);
      const auto c = text.substr(end, len);
      if (c == "/" || unicode::is_space(c)) break;
      end += len;
    }
    if (end > found + 3) out += "<redacted>";
    // The ending slash is left for the next pass, where it may open another marker: "/u/a/u/b" has
    // both parts hidden.
    at = end;
  }
  // Cut after the replacement, so the limit applies to the text as shown, placeholders included.
  return larkspan::text::clip_chars(out, kMaxErrorChars);
}

std::vector<MemoryFinding> findings_of(const MemoryHealth& report) {
  std::vector<MemoryFinding> findings;
  // An unset flag is not equal to false, so an unknown state goes on to the other checks.
  if (report.feature_enabled == false) return {MemoryFinding{"featureOff", "info", std::nullopt}};
  // A set, so a model missing for both stages is named once, and the names come out sorted.
  std::set<std::string> missing;
  for (const auto& model : report.models) {
    if (!model.available && model.configured) missing.insert(*model.configured);
  }
  if (!missing.empty()) {
    std::string detail;
    for (const auto& name : missing) detail += (detail.empty() ? "" : " / ") + name;
    findings.push_back(MemoryFinding{"modelMissing", "warning", detail});
  }
  if (!report.database) {
    findings.push_back(MemoryFinding{"noDatabase", "info", std::nullopt});
    return findings;
  }
  if (!report.database_readable) {
    findings.push_back(MemoryFinding{"databaseUnreadable", "info", std::nullopt});
    return findings;
  }
  std::uint64_t dead = 0;
  std::uint64_t stale = 0;
  for (const auto& job : report.jobs) {
    dead += job.dead;
    stale += job.stale_running;
  }
  if (dead > 0) {
    findings.push_back(MemoryFinding{"deadJobs", "warning", std::to_string(dead)});
    // Takes the first kind, in kind order, with both dead jobs and a text. That text is the kind's
    // newest current error, which need not belong to a dead job.
    const auto first = std::find_if(report.jobs.begin(), report.jobs.end(),
                                    [](const MemoryJobStats& j) { return j.dead > 0 && j.last_error; });
    if (first != report.jobs.end()) findings.push_back(MemoryFinding{"lastError", "info", first->last_error});
  }
  if (stale > 0) findings.push_back(MemoryFinding{"staleRunning", "info", std::to_string(stale)});
  const auto stage1 = std::find_if(report.jobs.begin(), report.jobs.end(),
                                   [](const MemoryJobStats& j) { return j.kind == "memory_stage1"; });
  const auto consolidate = std::find_if(report.jobs.begin(), report.jobs.end(), [](const MemoryJobStats& j) {
    return j.kind == "memory_consolidate_global";
  });
  // Extraction has finished work but consolidation has no success, or no jobs at all. This uses
  // succeeded rather than done, so a success known from the watermark alone is enough.
  if (stage1 != report.jobs.end() && stage1->done > 0 &&
      (consolidate == report.jobs.end() || !consolidate->succeeded))
    findings.push_back(MemoryFinding{"noConsolidation", "info", std::nullopt});
  if (findings.empty()) findings.push_back(MemoryFinding{"ok", "ok", std::nullopt});
  return findings;
}

MemoryHealth memory_health(const OfferedModelsSource& offered) {
  MemoryHealth report;
  const fs::path codex_home = codex_config::get_codex_config_dir();
  const fs::path memories = codex_home / "memories";
  report.codex_home = codex_home.string();

  const auto features = codex_feature_flags::read_current_features();
  if (const auto flag = features.find("memories"); flag != features.end())
    report.feature_enabled = flag->second;

  const auto current = codex_runtime_policy::read_current_policy();
  const auto models = offered ? offered() : OfferedModels{};
  report.available_models = models.ids;
  report.models_known = !report.available_models.empty();
  for (const auto key : kMemoryModelKeys) {
    MemoryModelStatus status;
    status.key = std::string(key);
    status.configured = configured_value(current, key);
    status.managed = codex_runtime_policy::is_key_managed(key);
    // Errs towards available: with no configured model or an empty offered list there is nothing
    // to compare, and false would raise a modelMissing warning.
    status.available = !status.configured || !report.models_known ||
                       std::find(report.available_models.begin(), report.available_models.end(),
                                 *status.configured) != report.available_models.end();
    report.models.push_back(std::move(status));
  }

  if (const auto database = find_memory_database(codex_home)) {
    // Set before opening, so a file that cannot be opened or read is reported as
    // databaseUnreadable and not as noDatabase.
    report.database = database->string();
    auto conn = database::Connection::open_read_only(*database);
    if (conn && conn->set_busy_timeout(500)) {
      const auto now = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count());
      // A job table that cannot be read whole is reported unreadable, not as a part of it.
      if (read_jobs(*conn, now, report.jobs)) {
        for (auto& job : report.jobs) {
          // Skipped for kinds whose failures all predate a success, since the query would find no
          // row for them.
          if (job.error > 0) read_last_error(*conn, job);
        }
        auto count = conn->query_int("SELECT COUNT(*) FROM stage1_outputs");
        // A failed count gives 0 and does not make the database unreadable, as the job table was
        // already read.
        report.stage1_outputs = count ? non_negative(*count) : 0;
        report.database_readable = true;
      }
    }
  }

  const auto stored = settings::get_codex_runtime_policy();
  report.policy_enabled = stored.enabled;
  report.policy_revived_keys = codex_runtime_policy::stale_policy_keys(
      codex_runtime_policy::RuntimePolicySettings{stored.enabled, stored.values},
      std::vector<std::string>(kMemoryModelKeys.begin(), kMemoryModelKeys.end()), current);

  for (const auto name : {"MEMORY.md", "memory_summary.md", "raw_memories.md"}) {
    std::error_code ec;
    const auto status = fs::status(memories / name, ec);
    // A file that is absent or cannot be examined is left out of the list; one that exists but has
    // no readable size is listed with 0 bytes.
    if (ec || !fs::exists(status)) continue;
    std::error_code size_ec;
    const auto size = fs::file_size(memories / name, size_ec);
    std::error_code time_ec;
    const auto time = fs::last_write_time(memories / name, time_ec);
    report.files.push_back(
        MemoryFileInfo{name, size_ec ? 0 : size, time_ec ? std::nullopt : seconds_of(time)});
  }
  FileTotals summaries;
  summaries.add_folder(memories / "rollout_summaries");
  if (summaries.count > 0)
    report.files.push_back(MemoryFileInfo{fmt::format("rollout_summaries/ ({})", summaries.count),
                                          summaries.bytes, summaries.newest});

  std::error_code ec;
  fs::directory_iterator extensions(memories / "extensions", ec);
  if (!ec) {
    for (const auto& entry : extensions) {
      std::error_code dir_ec;
      if (!fs::is_directory(entry.path(), dir_ec)) continue;
      // One total covers both folders, so 3 files in resources and 2 in notes give a resources
      // count of 5.
      FileTotals totals;
      totals.add_folder(entry.path() / "resources");
      totals.add_folder(entry.path() / "notes");
      MemoryExtensionInfo info;
      info.name = entry.path().filename().string();
      info.resources = totals.count;
      info.bytes = totals.bytes;
      const fs::path instructions = entry.path() / "instructions.md";
      std::error_code file_ec;
      info.has_instructions = fs::is_regular_file(instructions, file_ec);
      std::error_code time_ec;
      const auto time = fs::last_write_time(instructions, time_ec);
      // The instructions file can move the modified time forward, but adds to neither count nor
      // bytes.
      if (!time_ec) totals.newer(seconds_of(time));
      info.modified_at = totals.newest;
      report.extensions.push_back(std::move(info));
    }
    // Directory order is unspecified; sorting keeps the report the same between runs.
    std::stable_sort(
        report.extensions.begin(), report.extensions.end(),
        [](const MemoryExtensionInfo& a, const MemoryExtensionInfo& b) { return a.name < b.name; });
  }

  // Must follow all the stages above, because it reads the feature flag, models, database state
  // and jobs.
  report.findings = findings_of(report);
  return report;
}

std::expected<void, std::string> set_memory_models(const OfferedModelsSource& offered,
                                                   const std::optional<std::string>& model) {
  std::optional<std::string> id;
  if (model) {
    const auto trimmed = larkspan::text::trim(*model);
    // A blank name is treated like no name: id stays empty and both keys are set to null below.
    if (!trimmed.empty()) id = std::string(trimmed);
  }
  const auto models = offered ? offered() : OfferedModels{};
  // The name must match an offered id exactly, but an empty list cannot refuse it, so any name
  // passes when the offer is unknown.
  if (id && !models.ids.empty() && std::find(models.ids.begin(), models.ids.end(), *id) == models.ids.end())
    return std::unexpected(fmt::format("当前服务未提供模型 {}。\n请选择其他模型。", *id));

  // Kept as an optional, so a rollback can also restore the state of having no saved policy.
  const auto previous = settings::get_app_settings().codex_runtime_policy;
  const auto current = codex_runtime_policy::read_current_policy();
  settings::CodexRuntimePolicySettings policy = previous.value_or(settings::CodexRuntimePolicySettings{});
  const auto revived = codex_runtime_policy::stale_policy_keys(
      codex_runtime_policy::RuntimePolicySettings{policy.enabled, policy.values},
      std::vector<std::string>(kMemoryModelKeys.begin(), kMemoryModelKeys.end()), current);
  // Stops before any change: switching management on would also apply the old saved values named
  // in the message.
  if (!revived.empty())
    return std::unexpected(fmt::format(
        "尚未管理 Codex 任务设置。\n开启后会同时应用以下旧值：{}\n因此未修改记忆模型。\n请到「Codex 设置 → "
        "任务设置」核对。\n开启「管理设置」后再试。",
        codex_runtime_policy::join_labels(revived)));

  // Set after the check above, which has to see the saved switch and not the new one.
  policy.enabled = true;
  for (const auto key : kMemoryModelKeys) {
    // Both stages get the same model. Clearing stores null under the key and does not remove it.
    policy.values[std::string(key)] = id ? boost::json::value(*id) : boost::json::value(nullptr);
  }
  if (auto saved = codex_runtime_policy::sanitize_policy(policy); !saved)
    return std::unexpected("保存 Codex 任务设置失败。\n" + saved.error().display());

  if (auto written = codex_config_write::save_runtime_fields(models.provider); !written) {
    // A failed rollback is just logged; the caller gets the write error, which is the cause.
    if (auto restored = settings::replace_codex_runtime_policy(previous); !restored)
      spdlog::warn("[CodexMemory] 写入 Codex 配置失败后回滚运行策略也失败: {}", restored.error().display());
    return std::unexpected("写入 Codex 设置失败，记忆模型未改。\n" + written.error().display());
  }
  return {};
}

}  // namespace larkspan::memory::health
