// The guarded writer of Codex's config.toml and model catalogue: snapshot under one process-wide
// lock, conflict test against the snapshot, pending/original/conflict side files, completion or
// roll-back of an interrupted write; plus the merge of a provider's configuration and the
// retrying edits driven by the program's settings. Every change of Codex's configuration files
// goes through here. It never overwrites a file another program changed since the snapshot,
// and never reads or writes anything but regular files.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/config/files.hpp"
#include "base/support/app_error.hpp"
#include "base/toml_edit/toml_edit.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/config_write/intent.hpp"

namespace larkspan::codex_config_write {

inline constexpr std::string_view kCatalogFileName = "larkspan-model-catalog.json";
inline constexpr std::string_view kPendingFileName = "larkspan-config-pending.json";
inline constexpr std::string_view kOriginalFileName = "larkspan-config-original.json";
inline constexpr std::string_view kConflictFileName = "larkspan-config-conflict.json";
/// The record of the program's last write that earlier builds kept beside config.toml; the start
/// removes it (the takeover keeps its record with its backup now).
inline constexpr std::string_view kLegacyLastWrittenFileName = "larkspan-config-last-written.txt";
/// The copy of a config.toml that did not parse, kept beside it before a restore writes over it:
/// "config.toml.unparsable-<UTC time>".
inline constexpr std::string_view kUnparsableCopyPrefix = "config.toml.unparsable-";
inline constexpr std::string_view kWriteConflictCode = "codex.config.write_conflict";
inline constexpr std::string_view kUnsafeFileCode = "codex.config.unsafe_file";

/// The process-wide configuration write lock (not reentrant).
std::mutex& write_lock();

class CodexFilesSnapshot;
namespace detail {
/// Both snapshot reads; `accept_unparsable` skips the check that config.toml parses.
AppResult<CodexFilesSnapshot> read_snapshot(const std::filesystem::path& codex_home, bool accept_unparsable);
}  // namespace detail

/// Codex's files as read under the write lock; holds the lock until consumed or dropped.
class CodexFilesSnapshot {
 public:
  CodexFilesSnapshot(CodexFilesSnapshot&&) noexcept = default;
  CodexFilesSnapshot& operator=(CodexFilesSnapshot&&) noexcept = default;

  const std::filesystem::path& codex_home() const { return home_; }
  /// The whole config.toml, absent when the file does not exist.
  const std::optional<std::string>& config_text() const { return config_; }
  /// The whole model catalogue file, absent when it does not exist.
  const std::optional<std::string>& catalog_text() const { return catalog_; }
  /// The texts moved out, for a write that holds them from then on (the snapshot keeps its
  /// lock and its home; what it answers for the text after that is none).
  std::optional<std::string> release_config_text() { return std::exchange(config_, std::nullopt); }
  std::optional<std::string> release_catalog_text() { return std::exchange(catalog_, std::nullopt); }

 private:
  friend AppResult<CodexFilesSnapshot> detail::read_snapshot(const std::filesystem::path& codex_home,
                                                             bool accept_unparsable);
  CodexFilesSnapshot() = default;
  std::filesystem::path home_;
  std::optional<std::string> config_;
  std::optional<std::string> catalog_;
  std::unique_lock<std::mutex> lock_;
};

/// Takes the write lock, finishes an interrupted write, reads and checks both files. A
/// config.toml larger than `codex_config::kMaxConfigTomlBytes` is refused at once, naming the limit.
AppResult<CodexFilesSnapshot> read_codex_files_snapshot(const std::filesystem::path& codex_home);
/// The same, except that a config.toml that does not parse is read as it is: only the restore
/// of Codex's own configuration writes over such a file, after `keep_unparsable_config_copy`.
/// A config.toml past the size limit is moved aside unread (`config.toml.unparsable-<UTC time>`,
/// logged) and the snapshot has none, so that the restore writes Codex's own configuration.
AppResult<CodexFilesSnapshot> read_codex_files_snapshot_for_restore(const std::filesystem::path& codex_home);
/// The snapshot of the default Codex home.
AppResult<CodexFilesSnapshot> read_default_codex_snapshot();
/// Whether the snapshot's config.toml is there and does not parse.
bool config_is_unparsable(const CodexFilesSnapshot& snapshot);
/// Keeps the snapshot's config.toml text as `config.toml.unparsable-<UTC time>` beside it
/// (owner-only, atomic; a copy of that name already there is never replaced) and returns its path.
AppResult<std::filesystem::path> keep_unparsable_config_copy(const CodexFilesSnapshot& snapshot);
/// Told by every guarded write of config.toml, after its conflict test and before it touches a
/// file: the Codex home, the text the write replaces and the text it writes (none: the file is
/// removed). Runs under the write lock; it may not take a snapshot. It may give the text to write
/// instead (the same text ending as the user's file ends); none: `after` as it is. A failure is
/// logged and the write goes on with `after`.
using WriteJournal = std::function<AppResult<std::optional<std::string>>(
    const std::filesystem::path& codex_home, const std::optional<std::string>& before,
    const std::optional<std::string>& after)>;
/// Installs the journal the guarded writes tell (the takeover's record of the program's writes);
/// it is told while its owner keeps it alive. The latest one alive is told: a later one stands
/// in for an earlier one until its owner lets it go.
void install_write_journal(std::weak_ptr<const WriteJournal> journal);
/// Tells the installed journal of config.toml as it stands, as a write of the same text would,
/// and writes nothing: a save that builds the takeover's backup anew has it take in what changed
/// since the program's last write first.
AppResult<void> note_live_config(const std::filesystem::path& codex_home);
/// Writes the new config text (absent: delete config.toml) and optionally a new catalogue,
/// provided both files still hold the snapshot's texts, telling the installed journal first. A
/// text past `codex_config::kMaxConfigTomlBytes` is refused with nothing changed, and so is
/// a write whose file cannot be written (its recovery file goes with it). Releases the lock in
/// every case. `written_text`, when given, gets the config.toml text the write makes (the
/// journal's, where it gave one).
AppResult<void> write_codex_files_guarded(CodexFilesSnapshot snapshot, std::optional<std::string> config_text,
                                          std::optional<boost::json::value> catalog,
                                          std::optional<std::string>* written_text = nullptr);
/// Puts back the text an edit replaced (or no file), byte for byte, through the guarded write,
/// provided config.toml still holds the text the edit wrote; a file changed since is left as it
/// is and the write-conflict error is returned.
AppResult<void> put_back_config(const std::filesystem::path& codex_home, const WrittenConfig& written);
/// Finishes or rolls back an interrupted guarded write. The caller holds the write lock.
AppResult<void> recover_pending_write(const std::filesystem::path& codex_home);
/// The start-up step: takes the lock, recovers the default Codex home, logs a failure.
/// Never fails; returns whether recovery succeeded.
bool recover_pending_write_at_startup();

// Internal operations, public for the tests and the other guarded writers.
/// A file of Codex's home read as the guarded writer reads it (its last component no link), at
/// most `cap` bytes; a missing file is none.
files::ReadResult<std::optional<std::string>> read_guarded_file(const std::filesystem::path& path,
                                                                std::uint64_t cap);
/// The text of such a read, or its failure as the writer reports it (a link or a file that is
/// not regular: `codex.config.unsafe_file`); a text that is not UTF-8 fails too.
AppResult<std::optional<std::string>> guarded_file_text(const std::filesystem::path& path,
                                                        files::ReadResult<std::optional<std::string>> read);
/// `guarded_file_text` of a read of at most 32 MiB (the largest file the writer keeps: the
/// model catalogue).
AppResult<std::optional<std::string>> read_regular_file(const std::filesystem::path& path);
/// Whether a file is there, refused as `read_regular_file` refuses it (a link, a file that is not
/// regular or is larger than it reads), without reading its text.
AppResult<bool> regular_file_exists(const std::filesystem::path& path);
/// Writes (atomically, then flushed to disk; owner-only, as every file the writer makes) or deletes.
AppResult<void> write_or_remove_file(const std::filesystem::path& path,
                                     const std::optional<std::string>& text);
AppResult<bool> file_matches(const std::filesystem::path& codex_home, const Change& change,
                             const std::optional<std::string>& expected);
AppResult<void> validate_toml_text(std::string_view text, const std::filesystem::path& path);
/// True when an error is the write-conflict error (by its code alone).
bool is_write_conflict(const AppError& error);

namespace detail {
/// Test hook: called with a step name between the steps of a guarded write ("original",
/// "noted", "pending", "change-0", "change-1", "done"). Only tests set it.
void set_write_step_hook(std::function<void(std::string_view)> hook);
}  // namespace detail

// ---- Merge of a provider's configuration into the live configuration -----------------------

/// A provider's table under one of Codex's built-in ids that an earlier write moved to a fresh id
/// of the program's is met again there, not copied in once more.
AppResult<std::string> merge_provider_config(std::string_view live_text, std::string_view provider_text);
/// The restore's merge of Codex's own configuration (the takeover's backup) into the live text:
/// `merge_provider_config`, after the live entries the takeover moved out of Codex's built-in ids
/// went (copies of the backup's own entries under ids the backup does not have).
AppResult<std::string> merge_backup_config(std::string_view live_text, std::string_view backup_text);
/// Whether two configuration texts hold the same data and the same comments, however each is
/// written (white space, order and where a comment stands do not count), leaving out the data of
/// the top-level keys named in `except`; false when either does not parse.
bool same_config_content(std::string_view a, std::string_view b,
                         std::span<const std::string_view> except = {});
AppResult<std::string> remove_stale_delegation_mcp(std::string_view text);

// ---- Config document helpers and the retrying edits ----------------------------------------

using codex_config::DottedKey;
using codex_config::get_item_path;
using codex_config::split_dotted_key;
std::optional<toml_edit::Item> get_value_path(const toml_edit::Document& doc, std::string_view key);
void set_item_path(toml_edit::Document& doc, std::string_view key, const toml_edit::Item& item);
void remove_item_path(toml_edit::Document& doc, std::string_view key);
/// Sets a plain value at the key path as the user's line holds it: a value equal to the one
/// there leaves the line as it is, and a string replacing a single-quoted string is written in
/// single quotes where it can be (so a value put back later reads as the user wrote it).
void set_value_path_as_written(toml_edit::Document& doc, std::string_view key, const toml_edit::Item& value);
/// A TOML string, integer or boolean as JSON; anything else gives nothing.
std::optional<boost::json::value> toml_value_to_json(const toml_edit::Item& item);
/// A JSON boolean, signed 64-bit integer or string as a plain TOML value; anything else
/// (null, floats, larger integers, arrays, objects) gives nothing.
std::optional<toml_edit::Item> json_to_toml_value(const boost::json::value& value);
std::optional<boost::json::value> read_desktop_code_font_size(std::string_view text);

/// The document of a config.toml text (empty for a blank one). The error's text is
/// "解析 config.toml 失败: " and the parser's message; `source` holds the parser's message alone.
AppResult<toml_edit::Document> parse_config_document(std::string_view text);
std::optional<bool> read_analytics_enabled(const toml_edit::Document& doc);
/// The comment privacy mode puts after the `analytics.enabled = false` it writes (or after an
/// inline `analytics` table it edits), followed by what the user had there: nothing more when
/// the program added the table, ", added" when it added the key to the user's table, and
/// ", was " with the user's value and its comment as a TOML string when it replaced them.
inline constexpr std::string_view kPrivacyAnalyticsMarker = "# larkspan: privacy mode";
/// `analytics.enabled = false`, marked with what it replaced; a false already there (the
/// user's or the program's) leaves the text as it is.
AppResult<std::string> disable_analytics_in_text(std::string_view text);
/// Undoes `disable_analytics_in_text`: a marked false gives back exactly what the user had
/// (the value and its comment, or no key, or no table); a false without the mark is the
/// user's own and stays, and so does the text.
AppResult<std::string> restore_analytics_in_text(std::string_view text);
/// `text` with the mark of privacy mode's false taken from `from` where both hold such a false
/// with different marks (the restore of Codex's own file: the mark there says what the user's
/// own file had); otherwise `text` as it is.
std::string carry_privacy_marker(std::string_view text, std::string_view from);
std::string escape_xml_text(std::string_view text);

/// "读取现有 config.toml 失败: " + the error's display text.
std::string read_existing_config_error(const AppError& error);

/// The retry rule: up to 3 attempts from fresh snapshots, retrying only on a write conflict.
/// `compute` builds the new text from the snapshot's config text; `skip_unchanged` ends the
/// edit without writing when the text would not change.
AppResult<void> edit_with_retry(const std::filesystem::path& codex_home,
                                const std::function<AppResult<std::string>(const std::string&)>& compute,
                                bool skip_unchanged);
/// The same, telling what it wrote (none: nothing was written), so that it can be put back.
AppResult<std::optional<WrittenConfig>> edit_config_with_retry(
    const std::filesystem::path& codex_home,
    const std::function<AppResult<std::string>(const std::string&)>& compute, bool skip_unchanged);

/// The text with privacy mode's analytics switch applied: on is `disable_analytics_in_text`,
/// off `restore_analytics_in_text`.
AppResult<std::string> analytics_text_for_privacy(const std::string& text, bool privacy_on);
/// Privacy mode on: `analytics.enabled = false`; off: puts back what the user had. Tells what
/// it wrote (none: the file was missing or already as asked).
AppResult<std::optional<WrittenConfig>> set_analytics_enabled(bool privacy_on);
AppResult<std::optional<WrittenConfig>> set_analytics_enabled_at(const std::filesystem::path& codex_home,
                                                                 bool privacy_on);

}  // namespace larkspan::codex_config_write
