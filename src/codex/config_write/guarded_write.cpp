// The guarded write itself: snapshot, conflict test, side files, and recovery of an
// interrupted write.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "base/config/atomic_write.hpp"
#include "base/config/set_aside.hpp"
#include "base/support/clock_text.hpp"
#include "base/support/json_text.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/config_write/codex_config_write.hpp"

namespace larkspan::codex_config_write {

namespace fs = std::filesystem;

namespace {

std::function<void(std::string_view)>& step_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void step(std::string_view name) {
  if (step_hook()) step_hook()(name);
}

AppError write_conflict() {
  return error::localized(kWriteConflictCode, "Codex 配置已被其他程序修改，本次未覆盖。请重新加载后再试。",
                          "Another program changed the Codex configuration. Please reload and try again.");
}

fs::path target_path(const fs::path& home, ChangeTarget target) {
  return home / (target == ChangeTarget::Config ? std::string_view("config.toml") : kCatalogFileName);
}

// Writes (or deletes) one target. It ends owner-only: the text may hold a credential in clear
// (a provider's bearer token, or a takeover URL with the route token).
AppResult<void> write_target(const fs::path& home, ChangeTarget target,
                             const std::optional<std::string>& text) {
  return write_or_remove_file(target_path(home, target), text);
}

// A pending file that cannot be read as an intent (empty, cut short, not JSON) goes aside under
// a new name, so that it neither blocks every later write nor gets lost.
AppResult<void> set_aside_unreadable_pending(const fs::path& pending) {
  std::error_code failed;
  const fs::path aside = config::set_aside_damaged_file(pending, failed, ".unreadable.");
  if (failed) return fail(error::io_at(pending, failed));
  spdlog::warn("Invalid Larkspan configuration recovery file set aside at {}", error::path_text(aside));
  return {};
}

/// The name of the next copy of config.toml beside it: "config.toml.unparsable-<UTC time>", with
/// "-N" after the time for a second one within the same second.
fs::path unparsable_copy_path(const fs::path& codex_home, std::string_view stamp, int n) {
  fs::path copy = codex_home / (std::string(kUnparsableCopyPrefix) + std::string(stamp));
  if (n > 0) copy += fmt::format("-{}", n);
  return copy;
}

std::string copy_stamp() {
  return clock_text::format_utc(std::chrono::system_clock::now(), "%Y%m%dT%H%M%SZ");
}

constexpr int kMostCopiesASecond = 100;

/// Moves a config.toml past the size limit aside, unread (a rename: whatever its size, it takes no
/// time and no memory), under a name that no other file has; the copy ends owner-only as every
/// copy the writer keeps.
AppResult<fs::path> set_aside_oversized_config(const fs::path& codex_home) {
  const fs::path config_path = codex_home / "config.toml";
  const std::string stamp = copy_stamp();
  for (int n = 0; n < kMostCopiesASecond; ++n) {
    const fs::path aside = unparsable_copy_path(codex_home, stamp, n);
    if (::renameat2(AT_FDCWD, config_path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      // The write of Codex's configuration that follows flushes the folder, this rename with it.
      (void)::chmod(aside.c_str(), 0600);
      return aside;
    }
    if (errno != EEXIST)
      return fail(error::io_at(config_path, std::error_code(errno, std::generic_category())));
  }
  return fail(AppError::msg("保存无法解析的 config.toml 副本失败: " +
                            error::path_text(unparsable_copy_path(codex_home, stamp, 0))));
}

/// config.toml for a snapshot: at most the size limit. The restore's snapshot moves a larger one
/// aside and reads none.
AppResult<std::optional<std::string>> read_snapshot_config(const fs::path& codex_home, bool for_restore) {
  const fs::path config_path = codex_home / "config.toml";
  auto read = read_guarded_file(config_path, codex_config::kMaxConfigTomlBytes);
  if (read || read.error().fault != files::ReadFault::TooLarge || !for_restore)
    return guarded_file_text(config_path, std::move(read));
  auto aside = set_aside_oversized_config(codex_home);
  if (!aside) return fail(std::move(aside.error()));
  spdlog::warn("Codex config.toml 超过大小上限 {} 字节，恢复前已将其原文移到 {}",
               codex_config::kMaxConfigTomlBytes, error::path_text(*aside));
  return std::optional<std::string>();
}

std::mutex& journal_mutex() {
  static std::mutex mutex;
  return mutex;
}

/// The installed journals, the latest last; one whose owner has gone is skipped and dropped.
std::vector<std::weak_ptr<const WriteJournal>>& installed_journals() {
  static std::vector<std::weak_ptr<const WriteJournal>> journals;
  return journals;
}

/// Tells the installed journal of a write of config.toml about to be made, and gives the text
/// it says to write instead, if any. A journal that cannot keep its record is logged; the write
/// goes on (the record says what it replaced, so a restore still tells the program's change from
/// the user's).
std::optional<std::string> note_write(const fs::path& home, const std::optional<std::string>& before,
                                      const std::optional<std::string>& after) {
  std::shared_ptr<const WriteJournal> journal;
  {
    std::lock_guard lock(journal_mutex());
    auto& journals = installed_journals();
    while (!journals.empty() && !(journal = journals.back().lock())) journals.pop_back();
  }
  if (!journal || !*journal) return std::nullopt;
  auto noted = (*journal)(home, before, after);
  if (!noted) {
    spdlog::warn("The record of the program's config.toml write could not be kept: {}",
                 noted.error().display());
    return std::nullopt;
  }
  return std::move(*noted);
}

AppError text_too_large(const fs::path& home) {
  return AppError::msg(fmt::format("file too large: {} (more than {} bytes)",
                                   error::path_text(home / "config.toml"),
                                   codex_config::kMaxConfigTomlBytes));
}

/// A write that failed after its pending file: what it wrote so far is put back and the pending
/// file goes, so that a write reported failed never lands later through the recovery.
void undo_failed_write(const fs::path& home, const Intent& intent, std::size_t written) {
  for (std::size_t i = written; i-- > 0;) {
    const Change& c = intent.changes[i];
    if (auto back = write_target(home, c.target, c.before); !back) {
      spdlog::warn("Putting back a failed Codex configuration write failed: {}", back.error().display());
    }
  }
  if (auto removed = write_or_remove_file(home / kPendingFileName, std::nullopt); !removed) {
    spdlog::warn("Removing the recovery file of a failed Codex configuration write failed: {}",
                 removed.error().display());
  }
}

}  // namespace

namespace detail {
void set_write_step_hook(std::function<void(std::string_view)> hook) { step_hook() = std::move(hook); }
}  // namespace detail

std::mutex& write_lock() {
  static std::mutex lock;
  return lock;
}

namespace detail {

AppResult<CodexFilesSnapshot> read_snapshot(const fs::path& codex_home, bool accept_unparsable) {
  CodexFilesSnapshot snap;
  snap.lock_ = std::unique_lock<std::mutex>(write_lock());
  snap.home_ = codex_home;
  if (auto r = recover_pending_write(codex_home); !r) return fail(r.error());
  fs::path config_path = codex_home / "config.toml";
  auto config = read_snapshot_config(codex_home, accept_unparsable);
  if (!config) return fail(config.error());
  if (!accept_unparsable) {
    if (auto v = validate_toml_text(*config ? std::string_view(**config) : std::string_view(), config_path);
        !v)
      return fail(v.error());
  }
  auto catalog = read_regular_file(codex_home / kCatalogFileName);
  if (!catalog) return fail(catalog.error());
  snap.config_ = std::move(*config);
  snap.catalog_ = std::move(*catalog);
  return snap;
}

}  // namespace detail

AppResult<CodexFilesSnapshot> read_codex_files_snapshot(const fs::path& codex_home) {
  return detail::read_snapshot(codex_home, false);
}

AppResult<CodexFilesSnapshot> read_codex_files_snapshot_for_restore(const fs::path& codex_home) {
  return detail::read_snapshot(codex_home, true);
}

AppResult<CodexFilesSnapshot> read_default_codex_snapshot() {
  return read_codex_files_snapshot(codex_config::get_codex_config_dir());
}

bool config_is_unparsable(const CodexFilesSnapshot& snapshot) {
  const auto& text = snapshot.config_text();
  return text && !validate_toml_text(*text, snapshot.codex_home() / "config.toml");
}

AppResult<fs::path> keep_unparsable_config_copy(const CodexFilesSnapshot& snapshot) {
  const std::string text = snapshot.config_text().value_or("");
  const std::string stamp = copy_stamp();
  const fs::path first = unparsable_copy_path(snapshot.codex_home(), stamp, 0);
  // Two copies within one second get a number after the time rather than one replacing the other.
  for (int n = 0; n < kMostCopiesASecond; ++n) {
    const fs::path copy = unparsable_copy_path(snapshot.codex_home(), stamp, n);
    auto existing = read_regular_file(copy);
    if (!existing) return fail(existing.error());
    if (*existing && **existing != text) continue;
    if (auto w = write_or_remove_file(copy, text); !w) return fail(w.error());
    return copy;
  }
  return fail(AppError::msg("保存无法解析的 config.toml 副本失败: " + error::path_text(first)));
}

AppResult<void> note_live_config(const fs::path& codex_home) {
  auto snapshot = read_codex_files_snapshot(codex_home);
  if (!snapshot) return fail(std::move(snapshot.error()));
  (void)note_write(codex_home, snapshot->config_text(), snapshot->config_text());
  return {};
}

void install_write_journal(std::weak_ptr<const WriteJournal> journal) {
  std::lock_guard lock(journal_mutex());
  auto& journals = installed_journals();
  std::erase_if(journals, [](const auto& installed) { return installed.expired(); });
  journals.push_back(std::move(journal));
}

AppResult<void> write_codex_files_guarded(CodexFilesSnapshot snapshot, std::optional<std::string> config_text,
                                          std::optional<boost::json::value> catalog,
                                          std::optional<std::string>* written_text) {
  const fs::path& home = snapshot.codex_home();
  if (config_text) {
    // A text the next snapshot read would refuse is never written.
    if (config_text->size() > codex_config::kMaxConfigTomlBytes) return fail(text_too_large(home));
    if (auto v = validate_toml_text(*config_text, home / "config.toml"); !v) return fail(v.error());
  }
  Intent intent;
  if (catalog) {
    intent.changes.push_back(
        Change{ChangeTarget::Catalog, snapshot.release_catalog_text(), json_text::pretty(*catalog)});
  }
  // The snapshot's texts are no longer needed: the intent holds them from here on.
  intent.changes.push_back(
      Change{ChangeTarget::Config, snapshot.release_config_text(), std::move(config_text)});
  for (const Change& c : intent.changes) {
    auto m = file_matches(home, c, c.before);
    if (!m) return fail(m.error());
    if (!*m) return fail(write_conflict());
  }
  fs::path original = home / kOriginalFileName;
  {
    // Only whether it is there counts.
    auto existing_original = regular_file_exists(original);
    if (!existing_original) return fail(existing_original.error());
    if (!*existing_original) {
      if (auto w = write_or_remove_file(original, record::to_compact(intent)); !w) return fail(w.error());
    }
  }
  step("original");
  // Noted before the pending file: from there on a crash is completed by the recovery, so the
  // record never lags behind the program's write; a crash before it leaves the file holding the
  // text the record says the write replaced.
  if (auto instead = note_write(home, intent.changes.back().before, intent.changes.back().after);
      instead && intent.changes.back().after && *instead != *intent.changes.back().after) {
    intent.changes.back().after = std::move(*instead);
  }
  if (written_text) *written_text = intent.changes.back().after;
  // The documents and texts the steps before kept to build this text go before the side file's
  // text is made: only this text's own may be read again after the write.
  if (auto* scope = toml_edit::JudgedTextsScope::current()) {
    scope->keep_only(intent.changes.back().after ? std::string_view(*intent.changes.back().after)
                                                 : std::string_view());
  }
  step("noted");
  const std::string encoded = record::to_compact(intent);
  fs::path pending = home / kPendingFileName;
  if (auto w = write_or_remove_file(pending, encoded); !w) return fail(w.error());
  step("pending");
  for (std::size_t i = 0; i < intent.changes.size(); ++i) {
    const Change& c = intent.changes[i];
    auto m = file_matches(home, c, c.before);
    if (!m) return fail(m.error());
    if (!*m) return fail(write_conflict());
    if (auto w = write_target(home, c.target, c.after); !w) {
      undo_failed_write(home, intent, i);
      return fail(w.error());
    }
    step(i == 0 ? "change-0" : "change-1");
  }
  if (auto w = write_or_remove_file(pending, std::nullopt); !w) return fail(w.error());
  step("done");
  return {};
}

AppResult<void> put_back_config(const fs::path& codex_home, const WrittenConfig& written) {
  auto snapshot = read_codex_files_snapshot(codex_home);
  if (!snapshot) return fail(snapshot.error());
  // Only the edit's own text is replaced: whatever changed the file since keeps its change.
  if (snapshot->config_text() != written.after) return fail(write_conflict());
  return write_codex_files_guarded(std::move(*snapshot), written.before, std::nullopt);
}

AppResult<void> recover_pending_write(const fs::path& codex_home) {
  fs::path pending = codex_home / kPendingFileName;
  auto text = read_regular_file(pending);
  if (!text) return fail(text.error());
  if (!*text) return {};
  auto intent = record::from_text<Intent>(**text);
  if (!intent) return set_aside_unreadable_pending(pending);
  if (intent->version != 1 || intent->changes.size() > 2)
    return fail(AppError::config("Unsupported Larkspan configuration recovery file"));
  for (const Change& c : intent->changes) {
    if (c.target == ChangeTarget::Config && c.after) {
      if (auto v = validate_toml_text(*c.after, codex_home / "config.toml"); !v) return fail(v.error());
    }
  }
  bool external = false;
  for (const Change& c : intent->changes) {
    auto before = file_matches(codex_home, c, c.before);
    if (!before) return fail(before.error());
    if (*before) continue;
    auto after = file_matches(codex_home, c, c.after);
    if (!after) return fail(after.error());
    if (!*after) external = true;
  }
  if (!external) {
    for (const Change& c : intent->changes) {
      auto after = file_matches(codex_home, c, c.after);
      if (!after) return fail(after.error());
      if (*after) continue;
      auto before = file_matches(codex_home, c, c.before);
      if (!before) return fail(before.error());
      if (!*before) return fail(write_conflict());
      if (auto w = write_target(codex_home, c.target, c.after); !w) return fail(w.error());
    }
    return write_or_remove_file(pending, std::nullopt);
  }
  fs::path conflict = codex_home / kConflictFileName;
  if (auto w = write_or_remove_file(conflict, **text); !w) return fail(w.error());
  for (std::size_t i = intent->changes.size(); i-- > 0;) {
    const Change& c = intent->changes[i];
    auto after = file_matches(codex_home, c, c.after);
    if (!after) return fail(after.error());
    if (*after) {
      if (auto w = write_target(codex_home, c.target, c.before); !w) return fail(w.error());
    }
  }
  spdlog::warn("Codex configuration recovery preserved an external edit; intent saved at {}",
               error::path_text(conflict));
  return write_or_remove_file(pending, std::nullopt);
}

bool recover_pending_write_at_startup() {
  std::unique_lock<std::mutex> lock(write_lock());
  const fs::path codex_home = codex_config::get_codex_config_dir();
  // Earlier builds kept the record of the program's last write beside config.toml: a copy of
  // the user's file, keys and all, that nothing reads any more.
  (void)write_or_remove_file(codex_home / kLegacyLastWrittenFileName, std::nullopt);
  if (const auto removed = config::remove_stale_temp_files(codex_home); removed > 0) {
    spdlog::info("Removed {} temporary files of interrupted writes in {}", removed,
                 error::path_text(codex_home));
  }
  auto r = recover_pending_write(codex_home);
  if (!r) {
    spdlog::error("Codex configuration recovery failed: {}",
                  codex_config::redact_route_tokens(r.error().display()));
    return false;
  }
  return true;
}

}  // namespace larkspan::codex_config_write
